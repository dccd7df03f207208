// SPDX-License-Identifier: Apache-2.0
// The virtual back-end over "http" IRIs of a real WebDAV share: the
// server's times and dead properties, names on the share, when a stream is
// sent, and what the server refuses. Kinds, removal, copy, rename and
// reading are the provider contract's (tests/contracts).

#include "providers/webdav/webdav_fixture.hpp"
#include "support/kept_write_failure.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/text.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <sys/stat.h>

namespace {

using boost::system::error_code;
using opcfs_test::WebDavTest;
using opcfs_test::widen;
namespace pt = boost::posix_time;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// The tests work on each entry from two sides: server_ reads and writes the server's own files,
// while ops_ goes through the WebDAV provider, so either side can check the other. Expected
// failures are errno values: 2 no such entry, 13 access denied, 17 already exists, 95 not
// supported. Where the outcome depends on the server storing dead properties, the test asks
// keepsDeadProperties() and expects either the stored value or a refusal. The credentials suite
// adds an origin with a user and password to the fixture's settings, and the settings suite needs
// no server at all.
class WebDavBackendTest : public WebDavTest {};

TEST_P(WebDavBackendTest, SizeAndServerTime) {
  server_->writeFile(share("f.txt"), std::string(1000, 'x'));
  EXPECT_EQ(ops_.getSizeInBytes(iri("f.txt")), 1000u);
  struct stat st {};
  ASSERT_EQ(::stat(server_->local(share("f.txt")).c_str(), &st), 0);
  // st_mtime counts whole seconds, which is also all that an HTTP date can carry, so the two can
  // be compared for equality.
  EXPECT_EQ(ops_.getLastModifiedTime(iri("f.txt")), pt::from_time_t(st.st_mtime));
  error_code ec;
  // The size 0 could also be that of an empty file; only the error code tells the two apart.
  EXPECT_EQ(ops_.getSizeInBytes(iri("missing"), ec), 0u);
  EXPECT_EQ(ec.value(), 2);
}

TEST_P(WebDavBackendTest, SetTimeIsReadBackUntilTheContentChanges) {
  server_->writeFile(share("f.txt"), "abc");
  server_->makeFolder(share("sub"));
  // The fraction .789012 is finer than the whole seconds of an HTTP date, so reading it back
  // unchanged shows that the value came from the stored property and not from the server's own
  // time.
  const pt::ptime when(boost::gregorian::date(2001, 2, 3), pt::time_duration(4, 5, 6, 789012));
  for (const char* name : {"f.txt", "sub"}) {
    SCOPED_TRACE(name);
    const pt::ptime before = ops_.getLastModifiedTime(iri(name));
    error_code ec;
    ops_.setLastModifiedTime(iri(name), when, ec);
    if (server_->keepsDeadProperties()) {
      EXPECT_FALSE(ec.failed()) << ec.message();
      EXPECT_EQ(ops_.getLastModifiedTime(iri(name)), when);
    } else {
      // No dead properties: the time is the server's, and setting one says so.
      EXPECT_EQ(ec.value(), 95) << ec.message();
      // A refused change must leave the reported time as it was.
      EXPECT_EQ(ops_.getLastModifiedTime(iri(name)), before);
    }
  }
  // New content through the share: the server's time counts again.
  auto out = ops_.createOutputStream(iri("f.txt"), std::ios_base::out | std::ios_base::binary);
  *out << "longer content";
  // The new content reaches the server here, so the time is read only after this flush.
  out->flush();
  ASSERT_TRUE(out->good());
  // The time set above lies in 2001, so a result after 2020 cannot be the stored value living on.
  EXPECT_GT(ops_.getLastModifiedTime(iri("f.txt")), pt::ptime(boost::gregorian::date(2020, 1, 1)));

  error_code ec;
  // A default ptime is not_a_date_time. It is refused with 95 on a server that keeps dead
  // properties as well.
  ops_.setLastModifiedTime(iri("f.txt"), pt::ptime(), ec);
  EXPECT_EQ(ec.value(), 95);
  ops_.setLastModifiedTime(iri("missing"), when, ec);
  EXPECT_EQ(ec.value(), 2);
}

TEST_P(WebDavBackendTest, WritableFlagKeptAsDeadProperty) {
  server_->writeFile(share("f.txt"), "abc");
  server_->makeFolder(share("sub"));
  const bool kept = server_->keepsDeadProperties();
  for (const char* name : {"f.txt", "sub"}) {
    SCOPED_TRACE(name);
    // An entry without the flag reads as 0644, folders included.
    EXPECT_EQ(ops_.getPermissions(iri(name)), 0644);
    error_code ec;
    // 0444 has no write bit, which is what marks the entry read-only.
    ops_.setPermissions(iri(name), static_cast<opc::Perms::Perms_tag>(0444), ec);
    EXPECT_EQ(ec.value(), kept ? 0 : 95) << ec.message();
    EXPECT_EQ(ops_.getPermissions(iri(name)), kept ? 0444 : 0644);
    // Writable is what an unmarked entry is: that always succeeds.
    ops_.setPermissions(iri(name), static_cast<opc::Perms::Perms_tag>(0200));
    // 0200 was set but 0644 is read back: what is kept is whether the entry is writable, not the
    // mode itself.
    EXPECT_EQ(ops_.getPermissions(iri(name)), 0644);
  }
  if (kept) {
    // Copies keep the flag, as copies of native files keep their mode.
    ops_.setPermissions(iri("f.txt"), static_cast<opc::Perms::Perms_tag>(0444));
    ops_.copy(iri("f.txt"), iri("g.txt"), opc::ExistsMode::Default);
    EXPECT_EQ(ops_.getPermissions(iri("g.txt")), 0444);
  }
  error_code ec;
  // 0xFFFF has bits outside every file mode, so it cannot be mistaken for real permissions.
  EXPECT_EQ(ops_.getPermissions(iri("missing"), ec), 0xFFFF);
  EXPECT_EQ(ec.value(), 2);
}

TEST_P(WebDavBackendTest, CreateFolders) {
  ops_.createFolder(iri("one"));
  EXPECT_TRUE(std::filesystem::is_directory(server_->local(share("one"))));
  // Three levels are created in one call. The escapes are decoded on the way to the server's disk:
  // %20 becomes a space and %C3%BC the two UTF-8 bytes of one letter.
  ops_.createFolders(iri("a/b%20c/%C3%BC"));
  EXPECT_TRUE(std::filesystem::is_directory(server_->local(share("a/b c/\xc3\xbc"))));
  ops_.createFolders(iri("a/b%20c")); // exists: nothing to do

  server_->writeFile(share("file"), "x");
  struct Case {
    std::string name;
    bool recursive;
    int code;
  };
  // An existing folder is an error for createFolder, though createFolders accepted one above. An
  // existing file is 17 for both, since it can't serve as the folder. A missing parent gives 2,
  // and so does a path that runs through a file.
  const Case cases[] = {{"one", false, 17},
                        {"missing/child", false, 2},
                        {"file", false, 17},
                        {"file", true, 17},
                        {"file/below/deeper", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    if (c.recursive)
      ops_.createFolders(iri(c.name), ec);
    else
      ops_.createFolder(iri(c.name), ec);
    EXPECT_EQ(ec.value(), c.code) << ec.message();
  }
}

TEST_P(WebDavBackendTest, ListingFilesFlatAndRecursive) {
  server_->writeFile(share("top.txt"), "1");
  server_->writeFile(share("with space.txt"), "2");
  server_->writeFile(share("sub/inner.txt"), "3");
  server_->writeFile(share("sub/deeper/\xc3\xa9t\xc3\xa9.txt"), "4");
  server_->makeFolder(share("empty"));

  std::vector<std::u16string> flat;
  ops_.getFiles(iri(), flat, false);
  // Sets are compared because the order of a listing is not part of what is tested. The folders
  // "sub" and "empty" must not appear, as only files are listed.
  EXPECT_EQ(std::set<std::u16string>(flat.begin(), flat.end()),
            (std::set<std::u16string>{iri("top.txt"), iri("with%20space.txt")}));

  std::vector<std::u16string> all;
  ops_.getFiles(iri(), all, true);
  // The space stays escaped as %20 in a listed IRI, while the accented letters come back as plain
  // characters.
  EXPECT_EQ(std::set<std::u16string>(all.begin(), all.end()),
            (std::set<std::u16string>{iri("top.txt"), iri("with%20space.txt"), iri("sub/inner.txt"),
                                      iri("sub/deeper/") + u"\u00e9t\u00e9.txt"}));
  // The set above would hide a file listed twice; the count does not.
  EXPECT_EQ(all.size(), 4u);

  std::vector<std::u16string> none;
  ops_.getFiles(iri("empty"), none, true);
  EXPECT_TRUE(none.empty());
  error_code ec;
  // Listing a file fails with the same code as listing something that does not exist, rather than
  // giving an empty result.
  ops_.getFiles(iri("top.txt"), none, false, ec);
  EXPECT_EQ(ec.value(), 2);
  ops_.getFiles(iri("missing"), none, false, ec);
  EXPECT_EQ(ec.value(), 2);
}

TEST_P(WebDavBackendTest, OutputStreamSendsOnFlushAndWhenDropped) {
  {
    auto out = ops_.createOutputStream(iri("unflushed.txt"), std::ios_base::out);
    ASSERT_TRUE(out);
    *out << "sent on drop";
    // Writing alone sends nothing: the text is held locally until a flush or the end of the
    // stream.
    EXPECT_FALSE(server_->existsLocally(share("unflushed.txt")));
  }
  EXPECT_EQ(server_->readFile(share("unflushed.txt")), "sent on drop")
      << "a dropped stream writes what it holds, as a file stream's close does";

  const std::string big(200000, 'q');
  auto out = ops_.createOutputStream(iri("f.bin"), std::ios_base::out | std::ios_base::binary);
  ASSERT_TRUE(out);
  out->write(big.data(), static_cast<std::streamsize>(big.size()));
  // Even 200000 bytes, far beyond a usual stream buffer, must not cause an early send.
  EXPECT_FALSE(server_->existsLocally(share("f.bin")));
  out->flush();
  EXPECT_TRUE(out->good());
  EXPECT_EQ(server_->readFile(share("f.bin")), big);
  *out << "tail";
  out->flush();
  // A PUT replaces the whole file, so sending just the new part would leave "tail" alone. The
  // second flush has to leave the earlier 200000 bytes followed by the 4 new ones.
  EXPECT_EQ(server_->readFile(share("f.bin")), big + "tail");

  // An emptied file is sent on flush even when nothing was written.
  server_->writeFile(share("old.txt"), "old");
  // Opening with out and without app discards the old content, so the flush has an empty file to
  // send.
  auto empty = ops_.createOutputStream(iri("old.txt"), std::ios_base::out);
  empty->flush();
  EXPECT_EQ(server_->readFile(share("old.txt")), "");

  // Append mode starts from what the server holds: 200004 bytes before, 200009 after the flush.
  auto app = ops_.createOutputStream(iri("f.bin"), std::ios_base::app);
  *app << "+more";
  app->flush();
  EXPECT_EQ(server_->readFile(share("f.bin")), big + "tail+more");
}

TEST_P(WebDavBackendTest, StreamsRefuseWhatTheyCannotOpen) {
  server_->makeFolder(share("sub"));
  struct Case {
    std::string name;
    bool input;
    std::ios_base::openmode mode;
    int code;
  };
  // A folder can be opened neither for reading nor for writing. A missing parent is reported at
  // opening, before any byte is written, and an output stream that should also read is refused as
  // unsupported.
  const Case cases[] = {{"missing", true, std::ios_base::in, 2},
                        {"sub", true, std::ios_base::in, 95},
                        {"sub", false, std::ios_base::out, 95},
                        {"no/parent.txt", false, std::ios_base::out, 2},
                        {"x.txt", false, std::ios_base::in | std::ios_base::out, 95}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    // Both flavours are reduced to whether a stream came back; a failed opening must return null
    // as well as set the code.
    const bool opened = c.input ? ops_.createInputStream(iri(c.name), c.mode, ec) != nullptr
                                : ops_.createOutputStream(iri(c.name), c.mode, ec) != nullptr;
    EXPECT_FALSE(opened);
    EXPECT_EQ(ec.value(), c.code) << ec.message();
  }
}

TEST_P(WebDavBackendTest, RefusedWritesAreAccessErrors) {
  on("ro");
  server_->writeFile("ro/" + folder_.substr(4) + "/f.txt", "keep");
  // Builds the IRI of an entry in the same folder below "ro/": the first four characters of
  // folder_ are dropped and "ro/" takes their place.
  const auto ro = [&](const std::string& name) {
    return server_->iri("ro/" + folder_.substr(4) + "/" + name);
  };
  // Reading works here, so the refusals that follow concern changes only.
  EXPECT_TRUE(ops_.isFile(ro("f.txt")));
  error_code ec;
  ops_.createFolder(ro("new"), ec);
  EXPECT_EQ(ec.value(), 13);
  ops_.remove(ro("f.txt"), ec);
  EXPECT_EQ(ec.value(), 13);
  // Opening succeeds although the write will be refused, because the content is sent only at the
  // flush. A caller who doesn't check the stream after flushing would miss the failure.
  auto out = ops_.createOutputStream(ro("f.txt"), std::ios_base::out);
  ASSERT_TRUE(out);
  *out << "changed";
  out->flush();
  EXPECT_TRUE(out->bad()) << "a refused PUT must fail the flush";
  EXPECT_EQ(server_->readFile("ro/" + folder_.substr(4) + "/f.txt"), "keep");
  // The stream keeps the refusal itself.
  const auto failure = opcfs_test::keptWriteFailure(*out);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->getErrorCode(), vfs::AccessDenied);
  // The stream state says just that something failed; the kept exception also names the method and
  // the HTTP status.
  EXPECT_NE(std::string(failure->getMessage()).find("PUT: HTTP 403"), std::string::npos)
      << failure->getMessage();
}

// Ordinary names are path text on a share too: each comes back from the
// listing under its own name, and the server's file is called exactly so.
TEST_P(WebDavBackendTest, OrdinaryNamesComeBackUnchanged) {
  // Each name holds something with a meaning in an IRI: "Re:" looks like a scheme, # and ? start a
  // fragment or a query, and %41 is the escape of "A". Decoded once too often, "50%41.docx" would
  // turn into "50A.docx".
  for (const std::string name : {"Re: minutes.docx", "C# notes.docx", "what?.docx", "50%41.docx",
                                 "100%.docx", "a;b=c&d @x.docx", "\xc3\xa9t\xc3\xa9 [1].docx"}) {
    SCOPED_TRACE(name);
    const std::u16string u = opc::detail::toStringFromUTF8String(name, false);
    // appendPath takes the plain name and does the escaping, so the name must not be escaped
    // beforehand.
    const std::u16string file = ops_.appendPath(iri(), u);
    auto out = ops_.createOutputStream(file, std::ios_base::out);
    ASSERT_TRUE(out);
    *out << name;
    out->flush();
    ASSERT_TRUE(out->good());
    EXPECT_EQ(server_->readFile(share(name)), name) << "the server's file carries the name";
    EXPECT_TRUE(ops_.isFile(file));
    std::vector<std::u16string> files;
    ops_.getFiles(iri(), files, false);
    // The file is removed at the end of each round, so the listing holds the current name alone.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], file);
    EXPECT_EQ(ops_.getFilename(files[0]), u);
    ops_.remove(file);
  }
}

// User information written into an IRI is never sent and never shown.
TEST_P(WebDavBackendTest, UserInformationNeverReachesAMessage) {
  const std::string bare = server_->url(share("nosuch"));
  const std::string withUser = "http://bob:hunter2@" + bare.substr(7);
  const std::u16string at = widen(withUser);
  const std::u16string to = widen("http://bob:hunter2@" + server_->url(share("other")).substr(7));
  struct Case {
    const char* name;
    std::function<void()> call; // the throwing flavour
  };
  // Every call has to fail for there to be a message to look at: the source does not exist, and
  // the last IRI contains a control character.
  const Case cases[] = {
      {"remove", [&] { ops_.remove(at); }},
      {"removeAll", [&] { ops_.removeAll(at); }},
      {"getPermissions", [&] { ops_.getPermissions(at); }},
      {"setPermissions",
       [&] { ops_.setPermissions(at, static_cast<opc::Perms::Perms_tag>(0444)); }},
      {"getLastModifiedTime", [&] { ops_.getLastModifiedTime(at); }},
      {"setLastModifiedTime",
       [&] { ops_.setLastModifiedTime(at, pt::second_clock::universal_time()); }},
      {"copy", [&] { ops_.copy(at, to, opc::ExistsMode::Default); }},
      {"rename", [&] { ops_.rename(at, to); }},
      {"getFiles",
       [&] {
         std::vector<std::u16string> files;
         ops_.getFiles(at, files, false);
       }},
      {"getSizeInBytes", [&] { ops_.getSizeInBytes(at); }},
      {"createFolder", [&] { ops_.createFolder(at + u"/deeper/still"); }},
      {"invalid IRI", [&] { ops_.exists(at + u" x\u0001"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // The checks sit in the catch block, so a call that succeeded would otherwise pass
      // unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const opc::Exception& e) {
      const std::string text = e.what();
      EXPECT_TRUE(e.code().failed());
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_EQ(text.find("bob"), std::string::npos) << text;
      // The address must still be there: dropping the whole IRI from the message would hide the
      // user information too, but leave the reader without the place of the failure.
      EXPECT_NE(text.find("http://127.0.0.1:"), std::string::npos) << text;
    }
  }
}

class WebDavCredentialsTest : public WebDavTest {
protected:
  // Uses the port of server_, so the server must already exist when the fixture asks for its
  // settings.
  provider::WebDavSettings settings() const override {
    provider::WebDavSettings s = WebDavTest::settings();
    provider::WebDavOrigin site;
    site.origin = "http://127.0.0.1:" + std::to_string(server_->port());
    site.username = opcfs_test::kUser;
    site.password = opcfs_test::kPassword;
    s.origins.push_back(site);
    return s;
  }
};

TEST_P(WebDavCredentialsTest, CredentialsComeFromTheSettingsOfTheirOrigin) {
  server_->writeFile("auth/f.txt", "x");
  EXPECT_TRUE(ops_.isFile(server_->iri("auth/f.txt")));

  // Credentials of another origin are not these: the share refuses.
  vfs::StorageSystemReference elsewhere;
  provider::WebDavSettings other = WebDavTest::settings();
  // This origin differs from the right one in its port alone, which is enough to make it another
  // origin. User and password are correct, so the refusal can only come from their not being sent.
  other.origins.push_back(
      opcfs_test::site("http://127.0.0.1:" + std::to_string(server_->port() + 1), opcfs_test::kUser,
                       opcfs_test::kPassword));
  provider::registerWebDav(elsewhere, other);
  error_code ec;
  EXPECT_FALSE(opc::VirtualFileSystemOps(elsewhere).isFile(server_->iri("auth/f.txt"), ec));
  EXPECT_EQ(ec.value(), 13);

  // Without settings the same share refuses, whatever the IRI carries.
  vfs::StorageSystemReference bare;
  provider::registerWebDav(bare, provider::WebDavSettings());
  opc::VirtualFileSystemOps anonymous(bare);
  // The IRI carries the correct user and password. If they were sent, the share would let the
  // request in, so code 13 shows that they were left out.
  const std::string withUserBase = "http://" + std::string(opcfs_test::kUser) + ":" +
                                   opcfs_test::kPassword +
                                   "@127.0.0.1:" + std::to_string(server_->port()) + "/auth/";
  try {
    anonymous.isFile(widen(withUserBase + "f.txt"));
    FAIL() << "user information in the IRI was sent as credentials";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code().value(), 13);
    const std::string text = e.what();
    EXPECT_EQ(text.find(opcfs_test::kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(opcfs_test::kUser), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:"), std::string::npos) << text;
  }

  // A failure with credentials set names neither them nor the user information.
  try {
    ops_.createFolder(widen(withUserBase + "no/such"));
    FAIL();
  } catch (const opc::Exception& e) {
    // Code 2 and not 13: the request was let in with the credentials from the settings, and failed
    // only because the parent folder "no" is missing.
    EXPECT_EQ(e.code().value(), 2);
    EXPECT_EQ(std::string(e.what()).find(opcfs_test::kPassword), std::string::npos) << e.what();
  }
}

TEST(WebDavSettingsTest, OriginsMustBeOrigins) {
  // In order: no scheme, a scheme other than http or https, user information, a path, no host,
  // port 0, a port above 65535, and an IPv6 address without its closing bracket.
  for (const char* origin : {"127.0.0.1:80", "ftp://h", "http://u:p@h", "http://h/path", "http://",
                             "http://h:0", "http://h:99999", "http://[::1"}) {
    SCOPED_TRACE(origin);
    provider::WebDavSettings s;
    s.origins.push_back(opcfs_test::site(origin, "u", "p"));
    EXPECT_THROW(provider::WebDavProvider{s}, std::invalid_argument);
  }
  provider::WebDavSettings twice;
  // Both entries name one origin: a host's case does not matter, 443 is the default port of https,
  // and a lone slash adds nothing. With different passwords for the same origin there would be no
  // telling which to send, so the constructor throws.
  twice.origins.push_back(opcfs_test::site("https://H:443", "u", "p"));
  twice.origins.push_back(opcfs_test::site("https://h/", "v", "q"));
  EXPECT_THROW(provider::WebDavProvider{twice}, std::invalid_argument);
  provider::WebDavSettings fine;
  // An IPv6 address is accepted in brackets with a port after it, and a port may be left out.
  fine.origins.push_back(opcfs_test::site("https://[::1]:8443", "u", "p"));
  fine.origins.push_back(opcfs_test::site("http://127.0.0.1", "u", "p"));
  EXPECT_NO_THROW(provider::WebDavProvider{fine});
}

// Tests written with TEST_P run only once their suite is instantiated, so a new parameterised
// suite needs its own line here.
OPCFS_ON_BOTH_SERVERS(WebDavBackendTest);
OPCFS_ON_BOTH_SERVERS(WebDavCredentialsTest);

} // namespace
