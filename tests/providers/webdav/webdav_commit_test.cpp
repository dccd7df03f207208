// SPDX-License-Identifier: Apache-2.0
// The safe save onto a WebDAV share: with a backup, through the stream path
// from a native source, and when the server fails on the way.

#include "support/test_support.hpp"
#include "providers/webdav/webdav_fixture.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <utility>

namespace {

using boost::system::error_code;
using opcfs_test::DavServer;
using opcfs_test::WebDavTest;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Runs safe saves between a WebDAV share and native files, then checks what is left: the target's
// content, the backup, the reported error and the exact names in the folder. The commit tests
// share one running server per kind and pair the remote back-end with a local one, so source and
// target can sit on different sides. The server-loss tests build servers of their own, because
// they stop them. Old content is planted and read back through the server object rather than the
// back-end under test, and this listing exposes leftover temporary files.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // The server keeps its dead properties in a folder of its own.
    if (e.path().filename() != ".DAV") names.insert(e.path().filename().string());
  }
  return names;
}

class WebDavCommitTest : public WebDavTest {
protected:
  void SetUp() override {
    // Without this call server_ would stay null and no provider would be registered for "http".
    WebDavTest::SetUp();
    source_.SetUp();
  }
  void TearDown() override { source_.TearDown(); }

  // The empty TestBody makes the test fixture instantiable as a plain member, and the using
  // declarations make its helpers callable from outside. The framework never runs this object, so
  // the outer fixture calls its SetUp and TearDown by hand.
  struct Source : opcfs_test::TempDirTest {
    void TestBody() override {}
    using TempDirTest::readFile;
    using TempDirTest::SetUp;
    using TempDirTest::TearDown;
    using TempDirTest::upath;
    using TempDirTest::writeFile;
  } source_;
  opc::LocalFileSystemOps local_;
};

TEST_P(WebDavCommitTest, ReplacesWithBackupFromANativeSource) {
  server_->writeFile(share("pkg.zip"), "old content");
  source_.writeFile("new", "new content");
  // Read before the commit, since afterwards this IRI names the new package.
  const auto oldTime = ops_.getLastModifiedTime(iri("pkg.zip"));
  std::u16string reported;
  opc::CommitOptions options;
  options.removeBackup(false);
  options.backupCreatedFcn([&](const std::u16string& b) { reported = b; });

  // The overload without an error_code throws on failure, which would end the test here.
  ops_.replaceFileWithBackup(iri("pkg.zip"), local_, source_.upath("new"), options);

  EXPECT_EQ(server_->readFile(share("pkg.zip")), "new content");
  EXPECT_EQ(server_->readFile(share("pkg.zip.bak")), "old content");
  EXPECT_EQ(reported, iri("pkg.zip.bak"));
  // The backup keeps the old time where the server keeps dead properties;
  // elsewhere it has the server's time of the copy, and the save goes on.
  if (server_->keepsDeadProperties())
    EXPECT_EQ(ops_.getLastModifiedTime(iri("pkg.zip.bak")), oldTime);
  else
    EXPECT_GE(ops_.getLastModifiedTime(iri("pkg.zip.bak")), oldTime);
  EXPECT_EQ(namesIn(server_->local(folder_)), (std::set<std::string>{"pkg.zip", "pkg.zip.bak"}));
}

TEST_P(WebDavCommitTest, NewTargetWithinTheShareAndReadOnlyTargetStaysReadOnly) {
  server_->writeFile(share("src.zip"), "from the share");
  // Source and target both go through ops_, and the target does not exist yet, so there is no old
  // package to back up.
  ops_.replaceFileWithBackup(iri("new.zip"), ops_, iri("src.zip"), opc::CommitOptions());
  EXPECT_EQ(server_->readFile(share("new.zip")), "from the share");

  // A server without dead properties cannot mark the file read-only; the
  // save goes on all the same.
  error_code ec;
  // Passing ec keeps a refusal from throwing; the permissions read at the end show which outcome
  // applied.
  ops_.setPermissions(iri("new.zip"), static_cast<opc::Perms::Perms_tag>(0444), ec);
  // The commit puts new content under the name, so 0444 can only be seen afterwards if it was
  // carried over from the old file. Without dead properties the mode reads as 0644.
  const opc::Perms::Perms_tag expected = server_->keepsDeadProperties()
                                             ? static_cast<opc::Perms::Perms_tag>(0444)
                                             : static_cast<opc::Perms::Perms_tag>(0644);
  source_.writeFile("next", "next content");
  opc::CommitOptions options;
  options.removeBackup(false);
  ops_.replaceFileWithBackup(iri("new.zip"), local_, source_.upath("next"), options);
  EXPECT_EQ(server_->readFile(share("new.zip")), "next content");
  EXPECT_EQ(server_->readFile(share("new.zip.bak")), "from the share");
  EXPECT_EQ(ops_.getPermissions(iri("new.zip")), expected);
  EXPECT_EQ(namesIn(server_->local(folder_)),
            (std::set<std::string>{"src.zip", "new.zip", "new.zip.bak"}));
}

TEST_P(WebDavCommitTest, NativeTargetFromAShareSource) {
  server_->writeFile(share("src.zip"), "remote content");
  source_.writeFile("pkg", "old");
  // The opposite direction: local_ runs the commit and ops_ is handed in to read the source.
  local_.replaceFileWithBackup(source_.upath("pkg"), ops_, iri("src.zip"), opc::CommitOptions());
  EXPECT_EQ(source_.readFile("pkg"), "remote content");
}

// Every refusal of the upload keeps its code and its HTTP status, and the
// old package stays.
TEST_P(WebDavCommitTest, RefusedUploadsKeepTheirReason) {
  struct Case {
    const char* share;
    std::size_t size;
    int code;
    const char* status;
  };
  // Each size picks its refusal: 4000 bytes exceed 1024, 10 bytes are far too few to be refused
  // for size, and 65536 bytes cannot fit on the full share.
  const Case cases[] = {
      {"small", 4000, 27, "PUT: HTTP 413"}, // over the share's 1 KiB limit
      {"ro", 10, 13, "PUT: HTTP 403"},
      {"full", 64 * 1024, 28, "PUT: HTTP 507"}, // larger than the whole share
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    // Continuing instead of skipping the test keeps the other rows running where no full share
    // exists.
    if (std::string(c.share) == "full" && !server_->hasFullShare()) continue;
    const std::string folder = on(c.share);
    server_->writeFile(folder + "/pkg.zip", "old");
    source_.writeFile("new", std::string(c.size, 'n'));
    // If nothing is thrown, ec stays 0 and text stays empty, so both the code and the status
    // expectation fail.
    error_code ec;
    std::string text;
    try {
      // The throwing overload is used because the HTTP status is looked up in the exception's
      // text.
      ops_.replaceFileWithBackup(server_->iri(folder + "/pkg.zip"), local_, source_.upath("new"),
                                 opc::CommitOptions());
    } catch (const opc::Exception& e) {
      ec = e.code();
      text = e.what();
    }
    EXPECT_EQ(ec.value(), c.code) << text;
    EXPECT_NE(text.find(c.status), std::string::npos) << text;
    EXPECT_EQ(server_->readFile(folder + "/pkg.zip"), "old");
    EXPECT_EQ(namesIn(server_->local(folder)), (std::set<std::string>{"pkg.zip"}));
  }
}

TEST_P(WebDavCommitTest, FullShareFailsTheFlushOfAPlainStream) {
  if (!server_->hasFullShare()) GTEST_SKIP() << "no tmpfs could be mounted for a full share";
  const std::string folder = on("full");
  auto out = ops_.createOutputStream(server_->iri(folder + "/other"), std::ios_base::out);
  ASSERT_TRUE(out);
  *out << std::string(64 * 1024, 'o');
  // The server's refusal has to surface here as badbit, since a plain stream has no error_code to
  // carry it.
  out->flush();
  EXPECT_TRUE(out->bad());
  EXPECT_FALSE(server_->existsLocally(folder + "/other"));
}

// A save whose move is refused after the upload leaves no temporary file.
TEST_P(WebDavCommitTest, RefusedMoveLeavesNoTemporaryFile) {
  const std::string folder = on("nomove");
  server_->writeFile(folder + "/pkg.zip", "old");
  source_.writeFile("new", "new content");
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup" : "without backup");
    opc::CommitOptions options;
    options.removeBackup(!backup);
    error_code ec;
    ops_.replaceFileWithBackup(server_->iri(folder + "/pkg.zip"), local_, source_.upath("new"),
                               options, ec);
    EXPECT_EQ(ec.value(), 13) << ec.message();
    EXPECT_EQ(server_->readFile(folder + "/pkg.zip"), "old");
    // The backup is one COPY, made before the MOVE is refused; it stays, as
    // a local save's does, holding the content the target still has.
    if (backup) EXPECT_EQ(server_->readFile(folder + "/pkg.zip.bak"), "old");
    EXPECT_EQ(namesIn(server_->local(folder)),
              backup ? (std::set<std::string>{"pkg.zip", "pkg.zip.bak"})
                     : (std::set<std::string>{"pkg.zip"}));
  }
}

// A native source whose stream stops the server at its first read: the
// commit is then past its backup, with the output stream open.
class StoppingSource : public opc::LocalFileSystemOps {
public:
  explicit StoppingSource(std::function<void()> stop) : stop_(std::move(stop)) {}

protected:
  // Wraps the native stream so that the first read calls stop_ before any byte is delivered. A
  // failed open is passed on unchanged, with the message and code the base set.
  std::shared_ptr<std::istream> doCreateInputStream(const std::u16string& path,
                                                    std::ios_base::openmode mode,
                                                    std::string& message, error_code& ec) override {
    auto inner = LocalFileSystemOps::doCreateInputStream(path, mode, message, ec);
    if (!inner) return inner;
    struct Buf : std::streambuf {
      std::shared_ptr<std::istream> inner;
      std::function<void()> first;
      char ch = 0;
      int_type underflow() override {
        // Underflow runs again for each character, because the buffer holds just one. The exchange
        // empties the function before calling it, so the server is stopped once per stream.
        if (first) std::exchange(first, nullptr)();
        const int c = inner->get();
        if (c == traits_type::eof()) return traits_type::eof();
        ch = static_cast<char>(c);
        setg(&ch, &ch, &ch + 1);
        return c;
      }
    };
    struct Stream : std::istream {
      Buf buf;
      // The base is constructed before buf exists, so it starts with a null buffer, which sets
      // badbit. Installing buf afterwards also clears that state; without it no read would
      // succeed.
      Stream() : std::istream(nullptr) { rdbuf(&buf); }
    };
    auto stream = std::make_shared<Stream>();
    stream->buf.inner = inner;
    stream->buf.first = stop_;
    return stream;
  }

private:
  // Copied into each stream, so a second stream opened from this source would call it again.
  std::function<void()> stop_;
};

// Derives from the plain parameterised test, not WebDavTest, so the shared server is never
// touched.
class WebDavServerLossTest : public ::testing::TestWithParam<opcfs_test::DavKind> {};

TEST_P(WebDavServerLossTest, ServerStoppedMidCommitLeavesTheOldPackage) {
  DavServer server(GetParam()); // its own: this test stops it
  server.writeFile("dav/pkg.zip", "old content");
  vfs::StorageSystemReference storage;
  provider::WebDavSettings settings;
  settings.connectTimeoutMs = 2000;
  provider::registerWebDav(storage, settings);
  opc::VirtualFileSystemOps ops(storage);
  const std::string src =
      std::filesystem::temp_directory_path() / ("opcfs-dav-src-" + std::to_string(::getpid()));
  { std::ofstream(src) << "new content"; }

  // The callback runs inside replaceFileWithBackup, when the commit first reads the source; server
  // is captured by reference and must outlive that call.
  StoppingSource source([&] { server.stop(); });
  opc::CommitOptions options;
  options.removeBackup(false);
  error_code ec;
  ops.replaceFileWithBackup(server.iri("dav/pkg.zip"), source, widen(src), options, ec);
  // Removed before the expectations, so the file is gone whatever they find.
  std::filesystem::remove(src);
  EXPECT_EQ(ec.value(), 5) << "not the failed write of the copy: " << ec.message();

  // The same server object is started again so that its files can be checked, and the same ops
  // must then reach it at the old IRI.
  server.start();
  EXPECT_EQ(server.readFile("dav/pkg.zip"), "old content");
  EXPECT_TRUE(ops.isFile(server.iri("dav/pkg.zip")));
  // "old content" and "new content" are both 11 bytes long, so this shows a complete file, while
  // the content check above tells which one it is.
  EXPECT_EQ(ops.getSizeInBytes(server.iri("dav/pkg.zip")), 11u);
}

TEST_P(WebDavServerLossTest, UnreachableAndSilentServersFailInsteadOfHanging) {
  // Nothing listens on a port that was just free.
  std::u16string unreachable;
  {
    // The server lives only in this block: it supplies a real port for the IRI, and its
    // destruction frees that port.
    DavServer server(GetParam());
    unreachable = server.iri("dav/x");
  }
  vfs::StorageSystemReference storage;
  provider::WebDavSettings settings;
  settings.connectTimeoutMs = 2000;
  // The connect timeout bounds the first case, and this shorter stall timeout bounds the second,
  // where the connection succeeds but no answer comes.
  settings.stallTimeoutMs = 1000;
  provider::registerWebDav(storage, settings);
  opc::VirtualFileSystemOps ops(storage);
  error_code ec;
  EXPECT_FALSE(ops.exists(unreachable, ec));
  EXPECT_EQ(ec.value(), 5) << ec.message();

  // A server that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one, and getsockname below reads it back for
  // the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections for a listening socket even though accept is never called, so
  // the client connects and then waits for an answer.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ec.clear();
  EXPECT_FALSE(ops.exists(widen(silent), ec));
  // A different code from the 5 above keeps a silent server distinguishable from an unreachable
  // one.
  EXPECT_EQ(ec.value(), 11) << ec.message();
  ::close(listener);
}

OPCFS_ON_BOTH_SERVERS(WebDavCommitTest);
OPCFS_ON_BOTH_SERVERS(WebDavServerLossTest);

} // namespace
