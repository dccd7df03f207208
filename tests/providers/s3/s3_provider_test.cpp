// SPDX-License-Identifier: Apache-2.0
// The S3 provider's operations on a real RADOS Gateway: names, folders and
// paged listings, streams cross-checked by curl, times and the writable
// flag, and the codes of failures. How each reply of the server maps onto a
// storage code is the canned-reply table's (tests/contracts).

#include "providers/s3/s3_fixture.hpp"
#include "support/kept_write_failure.hpp"

#include <opc/file_system_ops.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace {

using boost::system::error_code;
using opcfs_test::readAll;
using opcfs_test::S3Test;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Returns void because the ASSERT macros leave the function with a plain return. A failed one ends
// only this helper, so the calling test runs on with the failure recorded. The flush comes before
// the last check since a refused upload shows in the stream's state, not as an exception.
void writeAll(opc::FileSystemOps& ops, const std::u16string& path, const std::string& content) {
  auto out = ops.createOutputStream(path, std::ios_base::out | std::ios_base::binary);
  ASSERT_TRUE(out);
  out->write(content.data(), static_cast<std::streamsize>(content.size()));
  out->flush();
  ASSERT_TRUE(out->good());
}

// The same size and seed give the same bytes, so a mismatch can be reproduced, while different
// seeds keep the contents of different objects apart. Each byte is the low eight bits of one draw,
// so zero bytes and line ends occur as well.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::minstd_rand gen(seed);
  for (char& c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

/// Names of a folder's entries (paths below it when recursive), through
/// the storage layer's own listing.
std::set<std::u16string> namesOf(const vfs::StorageSystemReference& storage,
                                 const std::u16string& folder, bool recursive = false) {
  const vfs::Folder f(vfs::AbsoluteIRI(folder), storage);
  std::set<std::u16string> names;
  const std::u16string base = vfs::AbsoluteIRI(folder).toString() + u"/";
  for (const auto& entry : recursive ? f.listAllRecursive(u"") : f.listAll(u"")) {
    // An entry holds either a file or a folder, and the visitor reduces both to their IRI so that
    // one loop serves them.
    struct Iri : boost::static_visitor<vfs::AbsoluteIRI> {
      vfs::AbsoluteIRI operator()(const vfs::File& x) const { return x.getIRI(); }
      vfs::AbsoluteIRI operator()(const vfs::Folder& x) const { return x.getIRI(); }
    };
    const vfs::AbsoluteIRI iri = boost::apply_visitor(Iri(), entry.getFileOrFolder());
    // The last name alone would merge entries of different subfolders in the set, hence the path
    // when recursive. An entry listed twice is merged too, so callers comparing these sets don't
    // notice repeats.
    names.insert(recursive ? iri.toString().substr(base.size()) : iri.getName());
  }
  return names;
}

// Each name goes both ways: written by the provider and read by curl, then written by curl and
// read by the provider. A mistake in escaping that the provider made alike when writing and
// reading would cancel out without curl as the second party.
TEST_F(S3Test, NamesRoundTripBetweenTheProviderAndCurl) {
  struct Case {
    const char* iriName;  // as an IRI path segment
    const char16_t* name; // what getName gives
    const char* wireKey;  // the key escaped for curl
  };
  const Case cases[] = {
      {"plain.bin", u"plain.bin", "plain.bin"},
      {"with%20space.bin", u"with space.bin", "with%20space.bin"},
      {"%C3%BCml%C3%A4ut-%E5%90%8D.bin", u"\u00fcml\u00e4ut-\u540d.bin",
       "%C3%BCml%C3%A4ut-%E5%90%8D.bin"},
      {"100%25.bin", u"100%.bin", "100%25.bin"},
      {"a%23b.bin", u"a#b.bin", "a%23b.bin"},
      {"q%3Fx.bin", u"q?x.bin", "q%3Fx.bin"},
  };
  // A stream is refused with ENOENT when the folder of its key doesn't exist, so the folder has to
  // be made first.
  ops_.createFolder(iri("n"));
  std::set<std::u16string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iriName);
    const std::string content = std::string("content of ") + c.iriName;
    writeAll(ops_, iri(std::string("n/") + c.iriName), content);
    EXPECT_EQ(get(std::string("n/") + c.wireKey), content);
    put(std::string("n/from-curl-") + c.wireKey, content + " by curl");
    EXPECT_EQ(readAll(ops_, iri(std::string("n/from-curl-") + c.iriName)), content + " by curl");
    EXPECT_EQ(vfs::AbsoluteIRI(iri(std::string("n/") + c.iriName)).getName(), c.name);
    expected.insert(c.name);
    expected.insert(std::u16string(u"from-curl-") + c.name);
  }
  // Six cases with two objects each give twelve names. The comparison is exact, so the folder's
  // own marker "n/" must not turn up as an entry.
  EXPECT_EQ(namesOf(storage_, iri("n")), expected);
}

TEST_F(S3Test, StreamsCrossCheckedByteForByteAcrossPartsAndRanges) {
  // Above one part (5 MiB here): a multipart upload; read back in ranges.
  const std::string big = pattern((std::size_t{12} << 20) + 12345, 1);
  writeAll(ops_, iri("big.bin"), big);
  // Comparing inside EXPECT_TRUE keeps megabytes of binary content out of the failure message,
  // which EXPECT_EQ would print.
  EXPECT_TRUE(get("big.bin") == big);
  EXPECT_TRUE(readAll(ops_, iri("big.bin")) == big);
  EXPECT_EQ(ops_.getSizeInBytes(iri("big.bin")), big.size());
  EXPECT_EQ(openUploads(), 0u);

  // Here curl stores the object in one go, so only the provider's reading is tested. The seven
  // extra bytes make the size fall off every MiB boundary.
  const std::string other = pattern((std::size_t{9} << 20) + 7, 2);
  put("other.bin", other);
  EXPECT_TRUE(readAll(ops_, iri("other.bin")) == other);

  // A stream flushed twice: the object is the whole content each time.
  auto out = ops_.createOutputStream(iri("twice.bin"), std::ios_base::out);
  ASSERT_TRUE(out);
  // 6 MiB is already above one part, so the first flush has to complete a multipart upload by
  // itself. The second flush must store these bytes again along with the new ones, because an S3
  // object can't be appended to.
  out->write(big.data(), 6 << 20);
  out->flush();
  ASSERT_TRUE(out->good());
  EXPECT_TRUE(get("twice.bin") == big.substr(0, 6 << 20));
  out->write(big.data() + (6 << 20), static_cast<std::streamsize>(big.size() - (6 << 20)));
  out->flush();
  ASSERT_TRUE(out->good());
  // The stream ends before the last read, which also shows that closing it with nothing new
  // written leaves the object as the second flush stored it.
  out.reset();
  EXPECT_TRUE(get("twice.bin") == big);
}

// The inner scope destroys the stream with unflushed bytes in it. A destructor has no way to
// report a failure to the test, so the outcome is judged by what the store holds: the full
// content, or the other client's object untouched, and no open upload in either case.
TEST_F(S3Test, AStreamDroppedWithoutAFlushStoresWhatWasWritten) {
  // As a file stream's close writes its buffer; an upload that cannot
  // complete (the object was changed meanwhile) is aborted, not left behind.
  struct Case {
    const char* what;
    std::size_t size;  // above one part (5 MiB here): a multipart upload
    bool theirsFirst;  // another client replaces the object while it is written
    bool flushedFirst; // a part of the content was flushed before
  };
  const Case cases[] = {
      {"one PUT", 1000, false, false},
      {"multipart", (std::size_t{12} << 20) + 5, false, false},
      {"flushed once, then more", (std::size_t{6} << 20) + 9, false, true},
      {"one PUT onto a changed object", 1000, true, false},
      {"multipart onto a changed object", (std::size_t{6} << 20) + 9, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("dropped.bin", "first");
    const std::string mine = pattern(c.size, 4);
    {
      auto out = ops_.createOutputStream(iri("dropped.bin"), std::ios_base::out);
      ASSERT_TRUE(out);
      // This must come after the stream is opened: the object then differs from the one the stream
      // was opened on, and the late upload has to give way to it.
      if (c.theirsFirst) put("dropped.bin", "theirs");
      std::size_t at = 0;
      // With 100 bytes flushed, the object on the server has already been changed by this stream
      // itself. The rest must still go through, so the stream has to take its own flush as the new
      // state and not as a foreign change.
      if (c.flushedFirst) {
        at = 100;
        out->write(mine.data(), static_cast<std::streamsize>(at));
        out->flush();
        ASSERT_TRUE(out->good());
      }
      out->write(mine.data() + at, static_cast<std::streamsize>(mine.size() - at));
    }
    EXPECT_TRUE(get("dropped.bin") == (c.theirsFirst ? std::string("theirs") : mine));
    EXPECT_EQ(openUploads(), 0u);
  }
}

// The order is open, foreign PUT, write, flush. Unlike a dropped stream, a flushed one can tell
// its caller, so the stream state and the kept reason are checked as well as the store.
TEST_F(S3Test, AStreamOntoAnObjectChangedMeanwhileFailsItsFlush) {
  struct Case {
    const char* what;
    std::size_t size; // above one part: a multipart upload
  };
  for (const Case& c : {Case{"one PUT", 100}, Case{"multipart", std::size_t{6} << 20}}) {
    SCOPED_TRACE(c.what);
    put("doc.bin", "first");
    auto out = ops_.createOutputStream(iri("doc.bin"), std::ios_base::out);
    ASSERT_TRUE(out);
    put("doc.bin", "theirs");
    const std::string mine = pattern(c.size, 3);
    out->write(mine.data(), static_cast<std::streamsize>(mine.size()));
    out->flush();
    EXPECT_FALSE(out->good());
    // The stream keeps why, for the commit to report.
    const auto failure = opcfs_test::keptWriteFailure(*out);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->getErrorCode(), vfs::Changed) << failure->what();
    // Destroying the stream before looking at the store shows that its end doesn't try the failed
    // upload again and overwrite the other client's content.
    out.reset();
    EXPECT_TRUE(get("doc.bin") == "theirs");
    EXPECT_EQ(openUploads(), 0u);
  }
}

TEST_F(S3Test, UploadsWithTheirMd5AreStoredAsSent) {
  // Every PUT carries Content-MD5, which the gateway checks; a good upload
  // still goes through, and the gateway's ETag is that MD5.
  writeAll(ops_, iri("md5.bin"), "hello world");
  const std::string headers = curl("-I '" + url("md5.bin") + "'");
  EXPECT_NE(headers.find("5eb63bbbe01eeed093cb22bb8f5acdc3"), std::string::npos) << headers;
  // A multipart object's ETag isn't the plain MD5 of its content, so this half compares the bytes
  // instead of the header.
  const std::string big = pattern((std::size_t{11} << 20) + 3, 9);
  writeAll(ops_, iri("parts.bin"), big);
  EXPECT_TRUE(get("parts.bin") == big);
}

// Pages of three entries make a small folder span several list replies, so following the
// continuation is tested without thousands of keys.
class S3SmallPagesTest : public S3Test {
protected:
  provider::S3Settings settings() const override {
    provider::S3Settings s = S3Test::settings();
    s.listPageSize = 3;
    return s;
  }
};

// The folder ends up with ten files, "sub" and "implicit": twelve entries, so at least four pages
// of three. Losing or stopping at any page would drop names from the set.
TEST_F(S3SmallPagesTest, FoldersAreKeyPrefixesAndListingsFollowEveryPage) {
  ops_.createFolder(iri("f"));
  EXPECT_EQ(keys(), std::vector<std::string>{"f/"});
  std::set<std::u16string> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "file" + std::to_string(i);
    put("f/" + name, name);
    expected.insert(widen(name));
  }
  ops_.createFolder(iri("f/sub"));
  put("f/implicit/deep/x", "x"); // folders made of a key alone
  expected.insert(u"sub");
  expected.insert(u"implicit");
  EXPECT_EQ(namesOf(storage_, iri("f")), expected);
  EXPECT_TRUE(ops_.isFolder(iri("f/implicit/deep")));
  EXPECT_TRUE(ops_.isFile(iri("f/implicit/deep/x")));

  auto recursive = namesOf(storage_, iri("f"), true);
  // The two extra entries are "implicit/deep" and "implicit/deep/x", fourteen in all. Folders that
  // exist only as a prefix of a key are listed like those with a marker.
  EXPECT_EQ(recursive.size(), expected.size() + 2);
  EXPECT_TRUE(recursive.count(u"implicit/deep/x"));

  error_code ec;
  // A folder isn't made without its parent, a file's name isn't free for a folder, and a plain
  // remove refuses a folder with content. Each failure has its own code.
  ops_.createFolder(iri("missing/child"), ec);
  EXPECT_EQ(ec.value(), ENOENT);
  ops_.createFolder(iri("f/file1"), ec);
  EXPECT_EQ(ec.value(), EEXIST);
  ops_.remove(iri("f"), ec);
  EXPECT_EQ(ec.value(), ENOTEMPTY);
  std::vector<std::u16string> files;
  ops_.getFiles(iri("nothing"), files, false, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  ops_.getFiles(iri("f"), files, true);
  // Only files count here: the ten made in the loop and "implicit/deep/x".
  EXPECT_EQ(files.size(), 11u);

  ops_.removeAll(iri("f"));
  EXPECT_FALSE(ops_.exists(iri("f")));
  EXPECT_TRUE(keys().empty());
}

TEST_F(S3Test, ReadWriteCopyRenameRemove) {
  writeAll(ops_, iri("a.bin"), "alpha");
  ops_.createFolder(iri("d"));
  ops_.copy(iri("a.bin"), iri("d/b.bin"), opc::ExistsMode::FailIfExists);
  EXPECT_EQ(get("d/b.bin"), "alpha");
  error_code ec;
  ops_.copy(iri("a.bin"), iri("d/b.bin"), opc::ExistsMode::FailIfExists, ec);
  EXPECT_EQ(ec.value(), EEXIST);

  writeAll(ops_, iri("a.bin"), "alpha 2");
  // The rename replaces an existing destination, where the copy above was told to fail. The source
  // was rewritten as "alpha 2" first, so that the old "alpha" can't pass for a successful rename.
  ops_.rename(iri("a.bin"), iri("d/b.bin"));
  EXPECT_EQ(get("d/b.bin"), "alpha 2");
  EXPECT_FALSE(ops_.exists(iri("a.bin")));

  // A folder moves with its content.
  ops_.rename(iri("d"), iri("e"));
  EXPECT_EQ(get("e/b.bin"), "alpha 2");
  EXPECT_FALSE(ops_.exists(iri("d")));
  ops_.copy(iri("e"), iri("e2"), opc::ExistsMode::FailIfExists);
  EXPECT_EQ(get("e2/b.bin"), "alpha 2");

  ops_.remove(iri("e/b.bin"));
  EXPECT_FALSE(ops_.exists(iri("e/b.bin")));
  // With its last file gone, the folder remains because its marker moved along from "d/" to "e/".
  EXPECT_TRUE(ops_.isFolder(iri("e")));
  ops_.remove(iri("e"));
  ops_.remove(iri("e/b.bin"), ec);
  EXPECT_EQ(ec.value(), ENOENT);
  std::vector<std::string> left = keys();
  std::sort(left.begin(), left.end());
  // The exact list also catches leftovers of the renames and removes, such as "a.bin" or a marker
  // "d/" or "e/".
  EXPECT_EQ(left, (std::vector<std::string>{"e2/", "e2/b.bin"}));
}

TEST_F(S3Test, TimesAndTheWritableFlagLiveInMetadataAndTravelWithCopies) {
  writeAll(ops_, iri("t.bin"), "timed");
  const auto serverTime = ops_.getLastModifiedTime(iri("t.bin"));
  EXPECT_FALSE(serverTime.is_special());
  const boost::posix_time::ptime when(boost::gregorian::date(2001, 2, 3),
                                      boost::posix_time::time_duration(4, 5, 6, 789000));
  ops_.setLastModifiedTime(iri("t.bin"), when);
  ops_.setPermissions(iri("t.bin"), static_cast<opc::Perms::Perms_tag>(0444));
  EXPECT_EQ(ops_.getLastModifiedTime(iri("t.bin")), when);
  EXPECT_EQ(ops_.getPermissions(iri("t.bin")) & opc::Perms::owner_write, 0u);
  EXPECT_EQ(get("t.bin"), "timed"); // the content stays

  const std::string headers = curl("-I '" + url("t.bin") + "'");
  EXPECT_NE(headers.find("x-amz-meta-opcfs-writable: false"), std::string::npos) << headers;
  EXPECT_NE(headers.find("x-amz-meta-opcfs-mtime: 2001-02-03T04:05:06.789000Z"), std::string::npos)
      << headers;

  ops_.copy(iri("t.bin"), iri("c.bin"), opc::ExistsMode::FailIfExists);
  EXPECT_EQ(ops_.getLastModifiedTime(iri("c.bin")), when);
  EXPECT_EQ(ops_.getPermissions(iri("c.bin")) & opc::Perms::owner_write, 0u);

  ops_.setPermissions(iri("t.bin"), static_cast<opc::Perms::Perms_tag>(0644));
  EXPECT_NE(ops_.getPermissions(iri("t.bin")) & opc::Perms::owner_write, 0u);
  // S3 metadata is replaced as a whole, so a change of the flag has to carry the stored time with
  // it.
  EXPECT_EQ(ops_.getLastModifiedTime(iri("t.bin")), when);

  // Changing the flag keeps the time, though the copy onto itself renews
  // the server's (whole seconds: the change lands in a later one).
  writeAll(ops_, iri("u.bin"), "untimed");
  const auto written = ops_.getLastModifiedTime(iri("u.bin"));
  // With a shorter wait both stamps could fall into the same second, and the check below would
  // pass even if the time weren't kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ops_.setPermissions(iri("u.bin"), static_cast<opc::Perms::Perms_tag>(0444));
  EXPECT_EQ(ops_.getLastModifiedTime(iri("u.bin")), written);

  // Folders: the marker keeps them.
  ops_.createFolder(iri("dir"));
  ops_.setLastModifiedTime(iri("dir"), when);
  EXPECT_EQ(ops_.getLastModifiedTime(iri("dir")), when);
}

// Every case asks for the size of an object through a storage of its own, so that the fixture's
// working credentials play no part. In the last case the keys stand in the IRI itself, which an
// error message could easily quote.
TEST_F(S3Test, FailuresGiveTheirCodesAndNeverTheKeys) {
  struct Case {
    const char* what;
    provider::S3Settings settings;
    std::u16string iri;
    int code;
  };
  provider::S3Settings wrongSecret = settings();
  wrongSecret.secretKey = "not-the-secret-key-0123456789";
  provider::S3Settings unknownKey = settings();
  unknownKey.accessKey = "NOSUCHACCESSKEY00000";
  provider::S3Settings gone = settings();
  gone.endpoint = "http://127.0.0.1:9"; // nothing listens there
  const Case cases[] = {
      {"wrong secret", wrongSecret, iri("x"), EACCES},
      {"unknown key", unknownKey, iri("x"), EACCES},
      {"missing bucket", settings(), u"s3://no-such-bucket-here/x", ENOENT},
      {"server gone", gone, iri("x"), EIO},
      {"keys in the IRI's user information", settings(),
       u"s3://" + widen(settings().accessKey + ":" + settings().secretKey) + u"@" +
           iri("x").substr(5),
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vfs::StorageSystemReference storage;
    provider::registerS3(storage, c.settings);
    opc::VirtualFileSystemOps ops(storage);
    const auto start = std::chrono::steady_clock::now();
    try {
      ops.getSizeInBytes(c.iri);
      ADD_FAILURE() << "no failure";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(e.code().value(), c.code) << e.what();
      const std::string text = e.what();
      EXPECT_EQ(text.find(c.settings.secretKey), std::string::npos) << text;
      EXPECT_EQ(text.find(c.settings.accessKey), std::string::npos) << text;
    }
    // The limit matters most for the endpoint nobody listens on: retries must give up soon.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(S3Test, AQuotaOfTheBucketIsNoSpace) {
  // Stored before the quota is on: its 2 MiB already exceed the 1 MiB limit set next, so the copy
  // must be refused whatever its size.
  put("big.bin", std::string(std::size_t{2} << 20, 'q'));
  ASSERT_EQ(opcfs_test::cluster()->admin("quota set --quota-scope=bucket --bucket=" + bucket_ +
                                         " --max-size=1048576"),
            0);
  ASSERT_EQ(opcfs_test::cluster()->admin("quota enable --quota-scope=bucket --bucket=" + bucket_),
            0);
  error_code ec;
  ops_.copy(iri("big.bin"), iri("copy.bin"), opc::ExistsMode::FailIfExists, ec);
  EXPECT_EQ(ec.value(), ENOSPC) << ec.message();
  EXPECT_FALSE(ops_.exists(iri("copy.bin")));
}

// S3 gives at most 1000 keys in one list reply, so the listing takes at least five. No marker is
// made for "many"; the folder exists through its keys alone.
TEST_F(S3Test, AFolderOfFiveThousandKeysListsWhole) {
  // Made by curl side by side: the provider only lists.
  const std::string config = "/tmp/ocs-keys-" + bucket_, empty = config + ".empty";
  std::ofstream(empty).close(); // a file of known size: a pipe would be sent chunked (411)
  {
    // The scope closes the file, so the whole configuration is on disk before curl reads it.
    std::ofstream out(config);
    for (int i = 0; i < 5000; ++i)
      out << "upload-file = \"" << empty << "\"\nurl = \"" << url("many/k" + std::to_string(i))
          << "\"\n";
  }
  int status = 0;
  curl("--parallel --parallel-max 32 -K '" + config + "' -o /dev/null", &status);
  // Both files are removed before the status is asserted, since a failed ASSERT leaves the test at
  // once.
  std::remove(config.c_str());
  std::remove(empty.c_str());
  ASSERT_EQ(status, 0);
  std::vector<std::u16string> files;
  ops_.getFiles(iri("many"), files, false);
  EXPECT_EQ(files.size(), 5000u);
  // The count alone could hide a key repeated at a page border while another is lost; 5000
  // distinct names rule that out.
  EXPECT_EQ(std::set<std::u16string>(files.begin(), files.end()).size(), 5000u);
}

} // namespace
