// SPDX-License-Identifier: Apache-2.0
// Where credentials go: servers on two loopback addresses record what
// reaches them. Credentials of the settings go to their own origin only,
// never along a redirect, and user information of an IRI goes nowhere.

#include "providers/webdav/webdav_fixture.hpp"
#include "support/canned_http_server.hpp"

#include <opc/file_system_ops.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using boost::system::error_code;
using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Points the WebDAV back-end at listeners that give a canned answer and judges it by the requests
// they recorded. The fixture has two: home_, whose origin is configured with credentials, and
// other_, which has none, so any Authorization header reaching other_ is a leak. Tests that need a
// redirect or a property listing as the answer set up a listener and storage of their own. This
// default answer makes exists return false after the request has been recorded.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Basic credentials travel in Base64, so the tests look for the Authorization header and not for
// this text.
const char* kSecret = "hunter2-of-settings";
// Searched for literally, both in the recorded requests and in the exception's text.
const char* kIriSecret = "pw-in-the-iri";

/// Answers every request with `reply` as it stands, then closes the connection.
CannedHttpServer::Handler answering(const std::string& reply) {
  return [reply](const opcfs_test::HttpRequest&) { return HttpReply::raw(reply); };
}

/// Everything `server` has received, requests one after the other.
std::string received(const CannedHttpServer& server) {
  std::string text;
  for (const opcfs_test::HttpRequest& request : server.requests())
    text += request.text();
  return text;
}

class WebDavOriginTest : public ::testing::Test {
protected:
  void SetUp() override {
    provider::WebDavSettings settings;
    settings.connectTimeoutMs = 2000;
    settings.stallTimeoutMs = 2000;
    settings.origins.push_back(opcfs_test::site(home_.url(), "alice", kSecret));
    provider::registerWebDav(storage_, settings);
  }

  CannedHttpServer home_{answering(kNotFound), "127.0.0.1"};
  CannedHttpServer other_{answering(kNotFound), "127.0.0.2"};
  vfs::StorageSystemReference storage_;
  opc::VirtualFileSystemOps ops_{storage_};
};

TEST_F(WebDavOriginTest, CredentialsGoToTheirOriginOnly) {
  error_code ec;
  EXPECT_FALSE(ops_.exists(widen(home_.url("/auth/team/x.docx")), ec));
  EXPECT_NE(received(home_).find("Authorization: Basic"), std::string::npos)
      << "the configured origin gets its credentials: " << received(home_);

  // A join never leaves the base's server, whatever the part looks like.
  const std::u16string joined = ops_.appendPath(widen(home_.url("/auth/team")),
                                                widen("///" + other_.url("/x.docx").substr(7)));
  EXPECT_EQ(joined.rfind(widen(home_.url("/auth/team/")), 0), 0u)
      << opcfs_test::narrowAscii(joined);

  // Another origin, named directly, and the IRI's own user information.
  EXPECT_FALSE(ops_.exists(widen(other_.url("/x.docx")), ec));
  EXPECT_FALSE(ops_.exists(
      widen("http://bob:" + std::string(kIriSecret) + "@" + other_.url("/y.docx").substr(7)), ec));
  const std::string seen = received(other_);
  EXPECT_NE(seen.find("PROPFIND /x.docx"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PROPFIND /y.docx"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("bob"), std::string::npos) << seen;
  EXPECT_EQ(received(home_).find(kIriSecret), std::string::npos);

  // Nor does the failure show it.
  try {
    ops_.remove(widen("http://bob:" + std::string(kIriSecret) + "@" + other_.url("/z").substr(7)));
    ADD_FAILURE() << "removed";
  } catch (const opc::Exception& e) {
    const std::string text = e.what();
    EXPECT_EQ(e.code().value(), 2) << text;
    EXPECT_EQ(text.find(kIriSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("bob"), std::string::npos) << text;
    EXPECT_NE(text.find(other_.url("/z")), std::string::npos) << text;
  }
}

TEST_F(WebDavOriginTest, RedirectsAreNotFollowed) {
  CannedHttpServer redirecting{
      answering("HTTP/1.1 302 Found\r\nLocation: " + other_.url("/stolen") +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
  vfs::StorageSystemReference storage;
  provider::WebDavSettings settings;
  settings.connectTimeoutMs = 2000;
  settings.origins.push_back(opcfs_test::site(redirecting.url(), "alice", kSecret));
  provider::registerWebDav(storage, settings);
  opc::VirtualFileSystemOps ops(storage);
  error_code ec;
  ops.exists(widen(redirecting.url("/a.docx")), ec);
  EXPECT_TRUE(ec.failed());
  EXPECT_NE(received(redirecting).find("Authorization: Basic"), std::string::npos);
  EXPECT_EQ(received(other_), "") << "a redirect was followed";
}

// A server that reports no entity tags: the time is the server's, and
// setting one says so before anything is stored.
TEST(WebDavWithoutEntityTags, TimesAreTheServers) {
  const std::string body =
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/f.txt</D:href>"
      "<D:propstat><D:prop><D:resourcetype/><D:getcontentlength>3</D:getcontentlength>"
      "<D:getlastmodified>Thu, 01 Feb 2024 10:00:00 GMT</D:getlastmodified></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  CannedHttpServer server{answering("HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml"
                                    "\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body)};
  vfs::StorageSystemReference storage;
  provider::registerWebDav(storage, provider::WebDavSettings());
  opc::VirtualFileSystemOps ops(storage);
  const std::u16string file = widen(server.url("/f.txt"));
  const boost::posix_time::ptime serverTime(boost::gregorian::date(2024, 2, 1),
                                            boost::posix_time::hours(10));
  EXPECT_EQ(ops.getLastModifiedTime(file), serverTime);
  error_code ec;
  ops.setLastModifiedTime(file, boost::posix_time::ptime(boost::gregorian::date(2001, 1, 1)), ec);
  EXPECT_EQ(ec.value(), 95) << ec.message();
  EXPECT_EQ(received(server).find("PROPPATCH"), std::string::npos);
  EXPECT_EQ(ops.getLastModifiedTime(file), serverTime);
}

} // namespace
