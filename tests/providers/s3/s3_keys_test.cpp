// SPDX-License-Identifier: Apache-2.0
// A key names exactly that key: keys holding ".", ".." and empty segments
// (written by the provider through IRIs with "%2F", or by other clients)
// are that key on a real RADOS Gateway, never one in another bucket or
// folder; the IRIs of listed keys name them again; and the mapping itself,
// without a server.

#include "providers/s3/s3_fixture.hpp"

#include "s3/keys.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/text.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using boost::system::error_code;
using opcfs_test::readAll;
using opcfs_test::runShell;
using opcfs_test::S3Test;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace s3 = zorvan::storage::s3;

bool writeAll(opc::FileSystemOps& ops, const std::u16string& path, const std::string& content) {
  boost::system::error_code ec;
  auto out = ops.createOutputStream(path, std::ios_base::out | std::ios_base::binary, ec);
  if (!out) return false;
  out->write(content.data(), static_cast<std::streamsize>(content.size()));
  out->flush();
  return out->good();
}

std::string narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

class S3KeysTest : public S3Test {
protected:
  void SetUp() override {
    S3Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    victim_ = bucket_ + "v";
    int status = 0;
    curl("-X PUT '" + cluster()->endpoint() + "/" + victim_ + "'", &status);
    ASSERT_EQ(status, 0);
    putExact(victim_, "important", "the victim's own");
    putExact(victim_, "x", "the victim's x");
  }
  static opcfs_test::CephCluster* cluster() { return opcfs_test::cluster(); }

  /// PUT through curl with the key's dot segments kept (as awscli and
  /// others send them).
  void putExact(const std::string& bucket, const std::string& wireKey,
                const std::string& content) const {
    upload("--path-as-is -X PUT --data-binary @", content,
           cluster()->endpoint() + "/" + bucket + "/" + wireKey, wireKey);
  }
  std::string getExact(const std::string& bucket, const std::string& wireKey,
                       bool* found = nullptr) const {
    int status = 0;
    std::string body = curl(
        "--path-as-is '" + cluster()->endpoint() + "/" + bucket + "/" + wireKey + "'", &status);
    if (found) *found = status == 0;
    return found && !*found ? std::string() : body;
  }
  /// Every key of `bucket`, sorted.
  std::vector<std::string> keysOf(const std::string& bucket) const {
    const std::string xml = curl("'" + cluster()->endpoint() + "/" + bucket + "?list-type=2'");
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = xml.find("<Key>", at)) != std::string::npos;) {
      at += 5;
      out.push_back(xml.substr(at, xml.find("</Key>", at) - at));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void expectVictimIntact() const {
    EXPECT_EQ(keysOf(victim_), (std::vector<std::string>{"important", "x"}));
    EXPECT_EQ(getExact(victim_, "important"), "the victim's own");
    EXPECT_EQ(getExact(victim_, "x"), "the victim's x");
  }

  std::string victim_;
};

TEST_F(S3KeysTest, DotSegmentsInAKeyNeverReachAnotherBucket) {
  // A key of this bucket that reads as a path into the victim's.
  const std::string odd = "folder/../../" + victim_ + "/important";
  putExact(bucket_, odd, "shared, odd");
  putExact(bucket_, "folder/plain", "plain");

  SCOPED_TRACE("a folder copy, a rename and a recursive remove");
  ops_.copy(iri("folder"), iri("copy"), opc::ExistsMode::FailIfExists);
  EXPECT_EQ(getExact(bucket_, "copy/../../" + victim_ + "/important"), "shared, odd");
  expectVictimIntact();
  ops_.rename(iri("copy"), iri("moved"));
  EXPECT_EQ(getExact(bucket_, "moved/../../" + victim_ + "/important"), "shared, odd");
  expectVictimIntact();
  ops_.removeAll(iri("moved"));
  ops_.removeAll(iri("folder"));
  expectVictimIntact();
  EXPECT_TRUE(keysOf(bucket_).empty()) << ::testing::PrintToString(keysOf(bucket_));

  SCOPED_TRACE("an IRI whose name holds \"..%2F\"");
  const std::u16string escaped = iri("..%2F" + victim_ + "%2Fimportant");
  // Its folder "../victim" is missing: refused, nothing written anywhere.
  EXPECT_FALSE(writeAll(ops_, escaped, "refused"));
  EXPECT_TRUE(keysOf(bucket_).empty());
  expectVictimIntact();
  ops_.createFolders(iri("..%2F" + victim_));
  const std::vector<std::string> markers = {"../", "../" + victim_ + "/"};
  EXPECT_EQ(keysOf(bucket_), markers);
  ASSERT_TRUE(writeAll(ops_, escaped, "written through the IRI"));
  EXPECT_EQ(getExact(bucket_, "../" + victim_ + "/important"), "written through the IRI");
  EXPECT_EQ(readAll(ops_, escaped), "written through the IRI");
  EXPECT_EQ(ops_.getSizeInBytes(escaped), 23u);
  expectVictimIntact();
  ops_.remove(escaped);
  EXPECT_EQ(keysOf(bucket_), markers);
  expectVictimIntact();

  SCOPED_TRACE("a rename onto such an IRI");
  ASSERT_TRUE(writeAll(ops_, iri("src"), "renamed"));
  ops_.rename(iri("src"), iri("..%2F" + victim_ + "%2Fx"));
  EXPECT_EQ(getExact(bucket_, "../" + victim_ + "/x"), "renamed");
  expectVictimIntact();
}

TEST_F(S3KeysTest, AnEscapedSlashBeforeDotsNamesThatKeyOrIsRefused) {
  putExact(bucket_, "P/x", "keep");
  const std::u16string odd = iri("P/a%2F..%2Fx"); // the key "P/a/../x"

  // No folder "P/a/.." holds it: refused, and "P/x" stays.
  error_code ec;
  EXPECT_FALSE(ops_.createOutputStream(odd, std::ios_base::out, ec));
  EXPECT_EQ(ec.value(), ENOENT) << ec.message();
  EXPECT_EQ(getExact(bucket_, "P/x"), "keep");

  // Once another client made it, it is that key.
  putExact(bucket_, "P/a/../x", "theirs");
  EXPECT_EQ(readAll(ops_, odd), "theirs");
  ASSERT_TRUE(writeAll(ops_, odd, "mine"));
  EXPECT_EQ(getExact(bucket_, "P/a/../x"), "mine");
  ops_.copy(iri("P/x"), odd, opc::ExistsMode::Overwrite);
  EXPECT_EQ(getExact(bucket_, "P/a/../x"), "keep");
  ops_.remove(odd);
  bool found = true;
  getExact(bucket_, "P/a/../x", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(getExact(bucket_, "P/x"), "keep");
  expectVictimIntact();
}

TEST_F(S3KeysTest, KeysOfOtherClientsWithDotAndEmptySegmentsListAsWhatTheyAre) {
  const std::map<std::string, std::string> odd = {
      {"odd/./dot", "dot"},  {"odd/w//double", "double"}, {"odd/dot/../dotdot", "dotdot"},
      {"odd//lead", "lead"}, {"odd/plain", "plain"},
  };
  for (const auto& [key, content] : odd)
    putExact(bucket_, key, content);
  std::vector<std::u16string> files;
  ops_.getFiles(iri("odd"), files, true);
  EXPECT_EQ(files.size(), odd.size());
  EXPECT_EQ(std::set<std::u16string>(files.begin(), files.end()).size(), files.size());
  std::set<std::string> read;
  for (const std::u16string& file : files) {
    SCOPED_TRACE(narrow(file));
    const std::string content = readAll(ops_, file);
    read.insert(content);
    // The IRI names that very key: it holds the content of its key.
    const auto it = std::find_if(odd.begin(), odd.end(),
                                 [&](const auto& entry) { return entry.second == content; });
    ASSERT_NE(it, odd.end());
    EXPECT_EQ(s3::targetOf(vfs::AbsoluteIRI(file)).key, it->first);
  }
  EXPECT_EQ(read.size(), odd.size());

  files.clear();
  ops_.getFiles(iri("odd"), files, false);
  EXPECT_EQ(files, std::vector<std::u16string>{iri("odd/plain")});

  // Writing through a listed IRI writes that key again.
  files.clear();
  ops_.getFiles(iri("odd"), files, true);
  for (const std::u16string& file : files)
    ASSERT_TRUE(writeAll(ops_, file, "again " + readAll(ops_, file)));
  for (const auto& [key, content] : odd)
    EXPECT_EQ(getExact(bucket_, key), "again " + content) << key;

  ops_.removeAll(iri("odd"));
  EXPECT_TRUE(keysOf(bucket_).empty()) << ::testing::PrintToString(keysOf(bucket_));
}

TEST_F(S3KeysTest, KeysOfDotsAloneListTooAndAnEmptyNameFailsTheListingClearly) {
  putExact(bucket_, "..", "two dots");
  putExact(bucket_, ".", "one dot");
  std::vector<std::u16string> files;
  ops_.getFiles(iri(""), files, false);
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> contents;
  for (const std::u16string& file : files)
    contents.insert(readAll(ops_, file));
  EXPECT_EQ(contents, (std::set<std::string>{"one dot", "two dots"}));

  // "/x" lies in a folder with an empty name, which the bucket's root
  // would be taken for: refused, with a message that says why.
  putExact(bucket_, "/x", "x");
  error_code ec;
  ops_.getFiles(iri(""), files, true, ec);
  EXPECT_EQ(ec.value(), EINVAL) << ec.message();
  try {
    ops_.getFiles(iri(""), files, true);
    ADD_FAILURE() << "no failure";
  } catch (const opc::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("empty name"), std::string::npos) << e.what();
  }
  // The key itself is there to be read.
  EXPECT_EQ(readAll(ops_, iri("%2Fx")), "x");
  EXPECT_EQ(getExact(bucket_, ".."), "two dots");
}

TEST_F(S3KeysTest, SignedNamesWithEveryPunctuationRoundTrip) {
  // The gateway decodes the path and encodes it again before it checks the
  // signature: what is sent must be that encoding already.
  const std::string punctuation = "sp !$&'()*+,;=:@~-_.[]^`{}|\\\"<>";
  std::string escaped;
  for (unsigned char c : punctuation) {
    if ((c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  ASSERT_TRUE(writeAll(ops_, iri(escaped), "punctuation"));
  EXPECT_EQ(keysOf(bucket_).size(), 1u);
  EXPECT_EQ(getExact(bucket_, escaped), "punctuation");
  ops_.copy(iri(escaped), iri(escaped + "2"), opc::ExistsMode::FailIfExists);
  EXPECT_EQ(readAll(ops_, iri(escaped + "2")), "punctuation");
}

// ---- the mapping, without a server ----

TEST(S3KeyMapping, IrisNameExactlyTheirKeys) {
  struct Case {
    const char16_t* iri;
    const char* key;
  };
  const Case cases[] = {
      {u"s3://shared/..%2Fvictim%2Fimportant", "../victim/important"},
      {u"s3://b/P/a%2F..%2Fx", "P/a/../x"},
      {u"s3://b/P/a/../x", "P/x"}, // a dot segment of the IRI itself
      {u"s3://b//lead", "/lead"},
      {u"s3://b/w//double", "w//double"},
      {u"s3://b/w%2F%2Fdouble", "w//double"},
      {u"s3://b/folder/", "folder"},
      {u"s3://b/folder%2F/", "folder/"},
      {u"s3://b/", ""},
      {u"s3://b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.iri));
    EXPECT_EQ(s3::targetOf(vfs::AbsoluteIRI(c.iri)).key, c.key);
  }
  for (const char16_t* refused : {u"s3://b//", u"s3://b/%2F"}) {
    SCOPED_TRACE(narrow(refused));
    try {
      s3::targetOf(vfs::AbsoluteIRI(refused));
      ADD_FAILURE() << "not refused";
    } catch (const vfs::Exception& e) {
      EXPECT_EQ(e.getErrorCode(), vfs::InvalidArgument);
    }
  }
  for (const char16_t* noBucket : {u"s3://./x", u"s3://../x"}) {
    SCOPED_TRACE(narrow(noBucket));
    EXPECT_THROW(s3::targetOf(vfs::AbsoluteIRI(noBucket)), vfs::InvalidIRIException);
  }
}

TEST(S3KeyMapping, TheIriOfAListedKeyNamesItAgain) {
  vfs::StorageSystemReference storage; // serves "s3" IRIs for the parser
  zorvan::storage::provider::S3Settings settings;
  settings.endpoint = "http://127.0.0.1:9"; // never asked
  zorvan::storage::provider::registerS3(storage, settings);
  const s3::Target base = s3::targetOf(vfs::AbsoluteIRI(u"s3://b/"));
  const char* const keys[] = {
      "./dot", "w//double", "dot/../dotdot", "/lead", "a/", "x/..", "../../x", "a/./b",
      "//",    "/",         "a//",           "./..",  ".a", "a..",  "...",     "%2F/%2E",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const s3::Target listed = s3::targetOfKey(base, std::string(key) + "/x");
    EXPECT_EQ(s3::targetOf(listed.location).object, std::string(key) + "/x");
    // A folder's IRI: its key, and the marker below it.
    const s3::Target folder = s3::targetOfKey(base, std::string(key) + "/");
    EXPECT_EQ(s3::targetOf(folder.location).prefix(), std::string(key) + "/");
  }
  for (const char* key : {".", ".."}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(s3::targetOf(s3::targetOfKey(base, key).location).object, key);
    EXPECT_EQ(s3::targetOf(s3::targetOfKey(base, key + std::string("/")).location).prefix(),
              key + std::string("/"));
  }
  EXPECT_THROW(s3::targetOfKey(base, "/"), vfs::Exception);
  EXPECT_THROW(s3::targetOfKey(base, std::string(s3::kMaxKeyBytes + 1, 'k')), vfs::Exception);
  // Requests carry the dots; a copy source has them escaped.
  EXPECT_EQ(s3::objectPath("b", "a/../x y"), "/b/a/../x%20y");
  EXPECT_EQ(s3::copySource("b", "a/../x/./.y"), "/b/a/%2E%2E/x/%2E/.y");
}

// The IRI of a listed key is the one appendPath builds from the same
// names, so that the two compare equal; keys whose segments IRI
// normalisation would change keep their escaped "/".
TEST(S3KeyMapping, AListedKeyHasTheIriAppendPathBuilds) {
  vfs::StorageSystemReference storage;
  zorvan::storage::provider::S3Settings settings;
  settings.endpoint = "http://127.0.0.1:9"; // never asked
  zorvan::storage::provider::registerS3(storage, settings);
  opc::VirtualFileSystemOps ops(storage);
  const s3::Target base = s3::targetOf(vfs::AbsoluteIRI(u"s3://b/"));
  const char* const names[] = {
      "Re: minutes.docx",        "a+b=c&d",           "semi;comma,'q'", "50%41.docx", "what?#.docx",
      "[x] {y} <z> \"q\" ^`|\\", "\xc3\xa9t\xc3\xa9", "~_-.!$()*@",     "..a",        "a..",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::u16string u = opc::detail::toStringFromUTF8String(name, false);
    EXPECT_EQ(s3::targetOfKey(base, name).location.toString(), ops.appendPath(u"s3://b", u));
    const std::string nested = std::string("dir/") + name + "/" + name;
    EXPECT_EQ(s3::targetOfKey(base, nested).location.toString(),
              ops.appendPath(ops.appendPath(ops.appendPath(u"s3://b", u"dir"), u), u));
    EXPECT_EQ(s3::targetOf(s3::targetOfKey(base, nested).location).key, nested);
  }
  const struct {
    const char* key;
    const char16_t* iri;
  } exact[] = {
      {"a/../Re: b", u"s3://b/a%2F../Re:%20b"},
      {"./x;y", u"s3://b/.%2Fx;y"},
      {"w//a+b", u"s3://b/w%2F/a+b"},
      {"..", u"s3://b/..%2F"},
  };
  for (const auto& e : exact) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(s3::targetOfKey(base, e.key).location.toString(), e.iri);
    EXPECT_EQ(s3::targetOf(vfs::AbsoluteIRI(e.iri)).key, e.key);
  }
}

} // namespace
