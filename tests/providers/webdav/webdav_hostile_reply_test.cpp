// SPDX-License-Identifier: Apache-2.0
// A hostile WebDAV server (the canned-reply server): endless, deep or
// lying replies end in a clear failure within the reply bounds, in bounded
// memory, and a download leaves no spool file behind.

#include "support/canned_http_server.hpp"
#include "support/child_memory.hpp"
#include "support/test_support.hpp"

#include <zorvan/storage/webdav.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <istream>
#include <string>

namespace {

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;
using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;

const std::string kResponse =
    "<D:response><D:href>/d/x</D:href><D:propstat><D:prop><D:resourcetype/></D:prop>"
    "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";

// A 207 that never ends: an open multistatus, then responses for ever.
HttpReply endlessMultiStatus() {
  bool first = true;
  return HttpReply::generated(207, {{"Content-Type", "application/xml"}},
                              [first](std::string& chunk) mutable {
                                if (first) chunk = "<D:multistatus xmlns:D=\"DAV:\">";
                                first = false;
                                while (chunk.size() < 64 * 1024)
                                  chunk += kResponse;
                                return true;
                              });
}

// The answer to a PROPFIND of the file "/f.bin"; anything but GET gets it.
HttpReply describeFile(const HttpRequest& r) {
  if (r.method != "PROPFIND") return HttpReply::status(405);
  return HttpReply::status(
      207, {{"Content-Type", "application/xml"}},
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/f.bin</D:href><D:propstat><D:prop>"
      "<D:resourcetype/><D:getcontentlength>10</D:getcontentlength></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
}

vfs::AbsoluteIRI iriOf(const CannedHttpServer& server, const std::string& path) {
  return vfs::AbsoluteIRI(opcfs_test::u16(server.url(path)));
}

// Descriptors of this process open on files in `folder` (named or unnamed).
int filesOpenIn(const std::string& folder) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (const dirent* e = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<std::size_t>(n)).compare(0, folder.size(), folder) == 0)
      ++count;
  }
  ::closedir(fds);
  return count;
}

class WebDavHostileReplyTest : public opcfs_test::TempDirTest {
protected:
  // IRIs of a scheme are made only while a storage system serves it.
  void SetUp() override {
    TempDirTest::SetUp();
    provider::registerWebDav(storage_, settings());
  }

  vfs::StorageSystemReference storage_;

  provider::WebDavSettings settings() const {
    provider::WebDavSettings s;
    s.maxReplyBytes = std::size_t{1} << 20;
    s.maxUnannouncedDownloadBytes = std::uint64_t{2} << 20;
    s.spoolFolder = path();
    s.stallTimeoutMs = 5000;
    s.requestTimeoutMs = 60000;
    return s;
  }

  // Runs `operation`; the failure it ends in (its code, -1 when none).
  static int failureOf(const std::function<void()>& operation, std::string* message = nullptr) {
    try {
      operation();
    } catch (const vfs::Exception& e) {
      if (message) *message = e.what();
      return e.getErrorCode();
    }
    return -1;
  }
};

TEST_F(WebDavHostileReplyTest, AnEndlessMultiStatusFailsAtTheReplyBound) {
  CannedHttpServer server([](const HttpRequest&) { return endlessMultiStatus(); });
  provider::WebDavProvider dav(settings());
  std::string message;
  EXPECT_EQ(failureOf([&] { dav.list(iriOf(server, "/d/"), false); }, &message), vfs::IOError);
  EXPECT_NE(message.find("bound of 1048576 bytes"), std::string::npos) << message;
  EXPECT_LE(server.generatedBytes(), std::size_t{64} << 20) << "the client stopped reading";
}

TEST_F(WebDavHostileReplyTest, AnEndlessErrorReplyFailsAtTheReplyBound) {
  // A body the client drops still ends: it would hold the request open.
  CannedHttpServer server([](const HttpRequest&) {
    return HttpReply::generated(500, {}, HttpReply::endless(std::string(64 * 1024, ' ')));
  });
  provider::WebDavProvider dav(settings());
  std::string message;
  EXPECT_EQ(failureOf([&] { dav.createFolder(iriOf(server, "/d/"), false); }, &message),
            vfs::IOError);
  EXPECT_NE(message.find("bound of 1048576 bytes"), std::string::npos) << message;
}

TEST_F(WebDavHostileReplyTest, ADeepOrDeclaredMultiStatusIsRefused) {
  struct Case {
    const char* name;
    std::string body;
  };
  std::string deep = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < 1000; ++i)
    deep += "<D:response>";
  const Case cases[] = {
      {"elements nested too deep", deep},
      {"a document type declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE D:multistatus [<!ENTITY a \"x\">]>"
       "<D:multistatus xmlns:D=\"DAV:\">" +
           kResponse + "</D:multistatus>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server([&c](const HttpRequest&) {
      return HttpReply::status(207, {{"Content-Type", "application/xml"}}, c.body);
    });
    provider::WebDavProvider dav(settings());
    std::string message;
    EXPECT_EQ(failureOf([&] { dav.list(iriOf(server, "/d/"), false); }, &message), vfs::IOError);
    EXPECT_NE(message.find(std::string("reply could not be taken in: ") + c.name),
              std::string::npos)
        << message;
  }
}

TEST_F(WebDavHostileReplyTest, AnEndlessDownloadFailsAndLeavesNoSpoolFile) {
  CannedHttpServer server([](const HttpRequest& r) {
    if (r.method != "GET") return describeFile(r);
    // No Content-Length: the body ends when the connection does.
    return HttpReply::generated(200, {}, HttpReply::endless(std::string(64 * 1024, 'x')));
  });
  provider::WebDavProvider dav(settings());
  const int before = filesOpenIn(path());
  std::string message;
  EXPECT_EQ(failureOf([&] { dav.openInput(iriOf(server, "/f.bin"), std::ios_base::in); }, &message),
            vfs::IOError);
  EXPECT_NE(message.find("bound of 2097152 bytes"), std::string::npos) << message;
  EXPECT_EQ(filesOpenIn(path()), before) << "the spool file is closed, and so gone";
  EXPECT_TRUE(std::filesystem::is_empty(path()));
}

TEST_F(WebDavHostileReplyTest, ADownloadNeverPassesTheSizeAnnounced) {
  // More bytes than announced: the download has exactly what was announced.
  CannedHttpServer server([](const HttpRequest& r) {
    if (r.method != "GET") return describeFile(r);
    return HttpReply::generated(200, {{"Content-Length", "10"}},
                                HttpReply::endless(std::string(64 * 1024, 'x')));
  });
  provider::WebDavProvider dav(settings());
  std::unique_ptr<std::streambuf> in;
  ASSERT_EQ(failureOf([&] { in = dav.openInput(iriOf(server, "/f.bin"), std::ios_base::in); }), -1);
  std::istream stream(in.get());
  const std::string content((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(10, 'x'));
}

TEST_F(WebDavHostileReplyTest, AChildWithAnEmptySegmentIsNotListedAsItsOwnFolder) {
  // Every folder says it holds "<itself>/" again: a recursive listing that
  // took it for a child would never end.
  CannedHttpServer server([](const HttpRequest& r) {
    std::string self = r.target;
    while (self.size() > 1 && self.back() == '/')
      self.pop_back();
    const std::string collection =
        "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    return HttpReply::status(207, {{"Content-Type", "application/xml"}},
                             "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + self +
                                 "/</D:href>" + collection + "</D:response><D:response><D:href>" +
                                 self + "//</D:href>" + collection +
                                 "</D:response></D:multistatus>");
  });
  provider::WebDavProvider dav(settings());
  std::vector<provider::ListItem> items;
  EXPECT_EQ(failureOf([&] { items = dav.list(iriOf(server, "/d"), true); }), -1);
  EXPECT_TRUE(items.empty());
  EXPECT_LE(server.requests().size(), 2u);
}

// Peak memory of a listing of an endless 207, in a child of its own: the
// reply bound (the default, 16 MiB) holds what the client keeps to a few
// times the bound; without one it grew by gigabytes within seconds.
TEST_F(WebDavHostileReplyTest, AnEndlessMultiStatusCostsBoundedMemory) {
  const opcfs_test::ChildPeak peak = opcfs_test::measureInChild(
      [](const std::string& url) {
        try {
          provider::WebDavProvider(provider::WebDavSettings())
              .list(vfs::AbsoluteIRI(opcfs_test::u16(url + "/d/")), false);
        } catch (const vfs::Exception& e) {
          return static_cast<int>(e.getErrorCode());
        }
        return -1;
      },
      [](const std::function<void(const std::string&)>& hand) {
        CannedHttpServer server([](const HttpRequest&) { return endlessMultiStatus(); });
        hand(server.url());
      });
  ASSERT_TRUE(peak.ran);
  EXPECT_EQ(peak.code, vfs::IOError);
  EXPECT_LT(peak.grownKiB, 96 * 1024);
}

} // namespace
