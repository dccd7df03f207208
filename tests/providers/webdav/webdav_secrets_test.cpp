// SPDX-License-Identifier: Apache-2.0
// Secrets of the WebDAV provider: credentials cross the network in clear
// text only to loopback origins or where the settings allow it, libcurl's
// TLS key log stays off, and no copy of a password or of its Basic token
// outlives the provider.

#include "providers/webdav/webdav_fixture.hpp"
#include "support/secret_scan.hpp"

#include <opc/streams.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using opcfs_test::DavKind;
using opcfs_test::DavServer;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// ---- plain http --------------------------------------------------------------------------

// Decided when the provider is made, so a refused origin never gets a
// request: none of the names below is ever contacted.
TEST(WebDavPlainHttpCredentials, OnlyLoopbackOrWhereAllowed) {
  struct Case {
    const char* origin;
    const char* user;
    bool allow;
    const char* proxy;
    bool accepted;
  };
  const Case cases[] = {
      {"http://files.example.org", "u", false, "", false},
      {"http://10.1.2.3:8080", "u", false, "", false},
      {"http://127.0.0.1.example.org", "u", false, "", false},
      {"http://[::2]:81", "u", false, "", false},
      {"http://files.example.org", "u", true, "", true},
      {"http://files.example.org", "", false, "", true}, // no credentials to protect
      {"https://files.example.org", "u", false, "", true},
      {"http://localhost:8080", "u", false, "", true},
      {"http://127.0.0.1", "u", false, "", true},
      {"http://127.45.0.9:81", "u", false, "", true},
      {"http://[::1]:81", "u", false, "", true},
      // Through a proxy elsewhere the credentials leave the machine.
      {"http://127.0.0.1", "u", false, "http://proxy.example.org:3128", false},
      {"http://127.0.0.1", "u", false, "user:pw@[::1]:3128", true},
      {"http://127.0.0.1", "u", true, "proxy.example.org:3128", true},
      {"https://files.example.org", "u", false, "proxy.example.org:3128", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " proxy " + c.proxy);
    provider::WebDavSettings settings;
    settings.proxy = c.proxy;
    settings.origins.push_back(opcfs_test::site(c.origin, c.user, "pw"));
    settings.origins.back().allowPlainHttpCredentials = c.allow;
    if (c.accepted) {
      EXPECT_NO_THROW(provider::WebDavProvider{settings});
      continue;
    }
    try {
      provider::WebDavProvider refused(settings);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("clear text"), std::string::npos) << text;
      EXPECT_NE(text.find("allowPlainHttpCredentials"), std::string::npos) << text;
      EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    }
  }
}

// ---- the TLS key log -----------------------------------------------------------------------

// libcurl reads SSLKEYLOGFILE when it is initialised, so the requests run
// in a fresh run of this program with the variable set.
constexpr const char* kKeyLogChild = "OPCFS_TEST_KEYLOG_CHILD";

int keyLogChild() {
  DavServer server(DavKind::Apache, true);
  vfs::StorageSystemReference storage;
  provider::WebDavSettings settings;
  settings.connectTimeoutMs = 5000;
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.tlsPort());
  settings.origins.push_back(opcfs_test::site(origin, opcfs_test::kUser, opcfs_test::kPassword));
  settings.origins.back().caFile = server.certificateFile();
  provider::registerWebDav(storage, settings);
  opc::VirtualFileSystemOps ops(storage);
  const std::u16string file = widen(origin + "/auth/keylog.txt");
  {
    auto out = ops.createOutputStream(file, std::ios_base::out | std::ios_base::binary);
    *out << "over tls";
    out->flush();
    if (!*out) return 3;
  }
  if (ops.getSizeInBytes(file) != 8 || !ops.exists(widen(origin + "/dav/"))) return 4;
  return 0;
}

TEST(WebDavTlsKeyLog, NothingIsWritten) {
  if (std::getenv(kKeyLogChild)) {
    // The run of this program that makes the requests.
    const int rc = keyLogChild();
    EXPECT_EQ(rc, 0) << "the requests over https failed";
    return;
  }
  const auto folder =
      std::filesystem::temp_directory_path() / ("opcfs-keylog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "keys.log").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
    ::setenv(kKeyLogChild, "1", 1);
    ::execl("/proc/self/exe", "webdav_tests", "--gtest_filter=WebDavTlsKeyLog.NothingIsWritten",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the https run failed";
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  EXPECT_TRUE(ec || size == 0) << size << " bytes of TLS secrets in " << log;
  std::filesystem::remove_all(folder, ec);
}

// ---- secrets in memory ---------------------------------------------------------------------

// The user of the memory tests, added to the server's users with a fresh
// password of the arena; the command that carries it is made there too.
constexpr const char* kMemoryUser = "mallory";

void addUser(opcfs_test::SecretArena& arena, const DavServer& server, const char* password) {
  const char* command = arena.join({"htpasswd -bm '", server.usersFile().c_str(), "' ", kMemoryUser,
                                    " '", password, "' >/dev/null 2>&1"});
  ASSERT_EQ(std::system(command), 0);
  opcfs_test::SecretArena::wipe(command);
}

// In a child: requests to each of `sites` (their password set to
// `password`), then the provider dropped and memory searched for the
// password and the Basic token. "1" when the requests worked (else "0"),
// "1" when the live provider's copy was seen (else "0"), then the copies
// left, or why the requests failed.
std::string secretsLeft(opcfs_test::SecretArena& arena, const char* password,
                        const std::vector<provider::WebDavOrigin>& sites) {
  const char* token = arena.base64(arena.join({kMemoryUser, ":", password}));
  return opcfs_test::inChild([&] {
    std::string failure;
    std::string alive;
    {
      provider::WebDavSettings settings;
      settings.connectTimeoutMs = 5000;
      settings.origins = sites;
      for (provider::WebDavOrigin& site : settings.origins)
        site.password.assign(password); // longer than a short string: one heap block
      vfs::StorageSystemReference storage;
      provider::registerWebDav(storage, settings);
      for (provider::WebDavOrigin& site : settings.origins)
        explicit_bzero(&site.password[0], site.password.size());
      {
        opc::VirtualFileSystemOps ops(storage);
        for (const provider::WebDavOrigin& site : sites) {
          const std::u16string folder = widen(site.origin + "/auth/");
          const std::u16string file = folder + u"memory.txt";
          try {
            auto out = ops.createOutputStream(file, std::ios_base::out | std::ios_base::binary);
            *out << "content";
            out->flush();
            std::vector<std::u16string> files;
            ops.getFiles(folder, files, false);
            if (!*out || ops.getSizeInBytes(file) != 7 || files.empty())
              failure = "no file written to " + site.origin;
          } catch (const std::exception& e) {
            failure = site.origin + ": " + e.what();
          }
        }
      }
      // The scan sees the provider's own copy while it lives.
      alive = opcfs_test::findInMemory(arena, {opcfs_test::tailOf(password)});
    }
    const std::string left =
        opcfs_test::findInMemory(arena, {opcfs_test::tailOf(password), opcfs_test::tailOf(token)});
    return std::string(failure.empty() ? "1" : "0") + (alive.empty() ? "0" : "1") +
           (failure.empty() ? left : failure);
  });
}

void expectNothingLeft(const std::string& report) {
  ASSERT_GE(report.size(), 2u) << "the child did not report";
  EXPECT_EQ(report[0], '1') << "the requests failed: " << report.substr(2);
  EXPECT_EQ(report[1], '1') << "the scan does not see the live provider's password";
  if (report[0] == '1') EXPECT_EQ(report.substr(2), "") << "copies left (0 password, 1 token)";
}

provider::WebDavOrigin memorySite(const std::string& origin, provider::WebDavAuth auth) {
  provider::WebDavOrigin site;
  site.origin = origin;
  site.username = kMemoryUser;
  site.auth = auth;
  return site;
}

// Basic (sent with every request) and Any (after the server's challenge).
TEST(WebDavSecretsInMemory, NoCopyOutlivesTheProviderOverHttp) {
  DavServer& server = opcfs_test::sharedServer(DavKind::Apache);
  opcfs_test::SecretArena arena;
  const char* password = arena.randomText("pw-", 24);
  addUser(arena, server, password);
  const std::string port = std::to_string(server.port());
  expectNothingLeft(
      secretsLeft(arena, password,
                  {memorySite("http://127.0.0.1:" + port, provider::WebDavAuth::Basic),
                   memorySite("http://localhost:" + port, provider::WebDavAuth::Any)}));
}

// TLS buffers hold the request, its Authorization header among it.
TEST(WebDavSecretsInMemory, NoCopyOutlivesTheProviderOverHttps) {
  DavServer server(DavKind::Apache, true);
  opcfs_test::SecretArena arena;
  const char* password = arena.randomText("pw-", 24);
  addUser(arena, server, password);
  provider::WebDavOrigin site = memorySite("https://127.0.0.1:" + std::to_string(server.tlsPort()),
                                           provider::WebDavAuth::Basic);
  site.caFile = server.certificateFile();
  expectNothingLeft(secretsLeft(arena, password, {site}));
}

} // namespace
