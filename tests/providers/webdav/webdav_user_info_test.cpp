// SPDX-License-Identifier: Apache-2.0
// User information written into an IRI never shows: every operation, on a
// server where each fails, throws texts without it, and no request carries
// it.

#include "providers/webdav/webdav_fixture.hpp"
#include "support/canned_http_server.hpp"
#include "support/every_operation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Every entry is a folder, but for free temporary names (a search for
// one that never ends is another matter); nothing may be changed.
HttpReply everythingAFolder(const HttpRequest& r) {
  if (r.method != "PROPFIND") return HttpReply::status(403);
  if (r.target.size() > 4 && r.target.compare(r.target.size() - 4, 4, ".tmp") == 0)
    return HttpReply::status(404);
  const std::string body =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + r.target +
      "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "<D:getlastmodified>Thu, 01 Feb 2024 10:00:00 GMT</D:getlastmodified></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  return HttpReply::status(207, {{"Content-Type", "application/xml"}}, body);
}

struct Server {
  const char* name;
  CannedHttpServer::Handler handler;
};

const Server kServers[] = {
    {"every request fails", [](const HttpRequest&) { return HttpReply::status(500); }},
    {"every entry is a folder", &everythingAFolder},
    {"no reply", [](const HttpRequest&) { return HttpReply::closeWithoutReply(); }},
};

class WebDavUserInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    provider::WebDavSettings settings;
    settings.connectTimeoutMs = 2000;
    settings.stallTimeoutMs = 2000;
    provider::registerWebDav(storage_, settings);
  }
  /// "http://leakuser:leakpw@127.0.0.1:port/share/" + rest.
  static std::u16string iri(const CannedHttpServer& server, const std::string& rest) {
    return widen("http://leakuser:leakpw@127.0.0.1:" + std::to_string(server.port()) + "/share/" +
                 rest);
  }
  static void expectNoUserInfo(const std::vector<opcfs_test::OperationOutcome>& outcomes,
                               std::set<std::string>& failed) {
    for (const auto& o : outcomes) {
      if (!o.failed) continue;
      failed.insert(o.name);
      EXPECT_EQ(o.text.find("leakpw"), std::string::npos) << o.name << ": " << o.text;
      EXPECT_EQ(o.text.find("leakuser"), std::string::npos) << o.name << ": " << o.text;
    }
  }
  static void expectNothingSent(const CannedHttpServer& server) {
    for (const HttpRequest& r : server.requests()) {
      std::string all = r.method + " " + r.target + "\n" + r.body;
      for (const auto& [name, value] : r.headers)
        all += name + ": " + value + "\n";
      EXPECT_EQ(all.find("leak"), std::string::npos) << all;
    }
  }

  vfs::StorageSystemReference storage_;
  opc::VirtualFileSystemOps ops_{storage_};
};

TEST_F(WebDavUserInfoTest, NoOperationShowsIt) {
  std::set<std::string> failed;
  std::set<std::string> all;
  for (const Server& s : kServers) {
    SCOPED_TRACE(s.name);
    CannedHttpServer server(s.handler);
    const auto outcomes = opcfs_test::runEveryOperation(ops_, iri(server, "f.txt"),
                                                        iri(server, "d"), iri(server, "o.txt"));
    for (const auto& o : outcomes)
      all.insert(o.name);
    expectNoUserInfo(outcomes, failed);
    expectNothingSent(server);
  }
  // Each operation failed on some server, so every one was looked at.
  for (const std::string& name : all)
    EXPECT_EQ(failed.count(name), 1u) << name << " failed nowhere";
}

// The save names its source through the display helper too.
TEST_F(WebDavUserInfoTest, NoSaveShowsIt) {
  std::set<std::string> failed;
  for (const Server& s : kServers) {
    SCOPED_TRACE(s.name);
    CannedHttpServer server(s.handler);
    expectNoUserInfo(opcfs_test::runEverySave(ops_, iri(server, "f.txt"), iri(server, "d")),
                     failed);
    expectNothingSent(server);
  }
  EXPECT_EQ(failed.size(), 1u);
}

} // namespace
