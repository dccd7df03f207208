// SPDX-License-Identifier: Apache-2.0
// The remote providers' HTTP engine against the canned-reply server: the
// path goes out exactly as built, the authoriser's credentials go with the
// request, bodies reach their sink or are collected within their bound,
// and requests run side by side.

#include "common/http_engine.hpp"
#include "support/canned_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

namespace {

namespace http = zorvan::storage::http;
namespace provider = zorvan::storage::provider;
using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;

// Each test builds an Engine, performs requests against a local server, and checks both the
// Response and the request the server recorded. The fixture's server echoes method and target in
// its body, so a reply shows which request it answers; only /big differs, with 4096 bytes to
// exceed a small bound. The resend test uses a server of its own that hangs up on counted
// requests.
class FixedCredentials final : public http::Authoriser {
public:
  http::Credentials credentials;
  http::Credentials credentialsFor(const http::Request&) const override { return credentials; }
};

class StringSink final : public http::BodySink {
public:
  std::string body;
  // Appends, so a body delivered in several pieces still comes out whole.
  bool write(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
};

class HttpEngineTest : public ::testing::Test {
protected:
  HttpEngineTest()
      : server_([](const HttpRequest& r) {
          if (r.target == "/big") return HttpReply::status(200, {}, std::string(4096, 'b'));
          return HttpReply::status(200, {{"X-Reply", "Canned"}}, r.method + " " + r.target);
        }) {}

  // As a fixture member it outlives the Engine local to each test body. The credentials test
  // changes it after building the Engine and expects the next request to follow.
  FixedCredentials auth_;
  CannedHttpServer server_;
};

TEST_F(HttpEngineTest, EveryMethodSendsThePathExactlyAsBuilt) {
  http::Engine e(provider::RequestTimeouts(), provider::ReplyLimits(), std::string(), auth_, "t");
  const char* methods[] = {"GET", "HEAD", "PUT", "POST", "DELETE", "PROPFIND", "MOVE"};
  // libcurl removes dot segments unless told not to: this path would then start /b/victim, a
  // different resource. The encoded dots and the doubled slash must survive too.
  const std::string path = "/b/a/./c/../../victim/%2e%2E/x//y";
  const std::string body = "<x/>";
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    http::Request r;
    r.method = method;
    r.url = server_.url(path);
    // The request holds a bare pointer and a size, so the string must outlive perform().
    r.body = body.data();
    r.bodySize = body.size();
    r.collectBody = true;
    const http::Response response = e.perform(r);
    EXPECT_TRUE(response.ok()) << response.transport;
    // The server sends "X-Reply"; finding it in lower case shows that the case of a header name
    // does not matter.
    EXPECT_EQ(response.header("x-reply"), "Canned");
    const HttpRequest sent = server_.requests().back();
    EXPECT_EQ(sent.method, method);
    EXPECT_EQ(sent.target, path);
    // Whether GET, HEAD and DELETE carry the body is left open here.
    if (std::string(method) != "GET" && std::string(method) != "HEAD" &&
        std::string(method) != "DELETE")
      EXPECT_EQ(sent.body, body);
    // A reply to HEAD has no body in HTTP, so there is no echo to compare.
    if (std::string(method) != "HEAD") EXPECT_EQ(response.body, std::string(method) + " " + path);
  }
}

TEST_F(HttpEngineTest, TheAuthorisersCredentialsGoWithTheRequest) {
  http::Engine e(provider::RequestTimeouts(), provider::ReplyLimits(), std::string(), auth_, "t");
  http::Request r;
  r.url = server_.url("/a");
  e.perform(r);
  EXPECT_FALSE(server_.requests().back().hasHeader("Authorization"));
  auth_.credentials.method = http::Credentials::Method::Basic;
  auth_.credentials.username = "u";
  auth_.credentials.password = "p";
  e.perform(r);
  // "dTpw" is the base64 form of "u:p".
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Basic dTpw");
  auth_.credentials.method = http::Credentials::Method::AwsSigV4;
  auth_.credentials.awsSigV4 = "aws:amz:us-east-1:s3";
  e.perform(r);
  // Just the 16 characters of the scheme name are compared, because the signature after them
  // changes with the time of signing.
  EXPECT_EQ(server_.requests().back().header("Authorization").compare(0, 16, "AWS4-HMAC-SHA256"),
            0);
}

TEST_F(HttpEngineTest, ABodyGoesToItsSinkOrIsCollectedWithinItsBound) {
  provider::ReplyLimits limits;
  limits.maxReplyBytes = 1024;
  http::Engine e(provider::RequestTimeouts(), limits, std::string(), auth_, "t");
  http::Request r;
  r.url = server_.url("/big");
  r.collectBody = true;
  const http::Response collected = e.perform(r);
  EXPECT_FALSE(collected.ok());
  EXPECT_EQ(collected.passedBound, 1024u);

  StringSink sink;
  // The same Request goes out again with collectBody still set; the empty response body below
  // shows that the sink gets the bytes instead.
  r.sink = &sink;
  r.download = true; // the announced 4096 bytes are the bound
  const http::Response downloaded = e.perform(r);
  EXPECT_TRUE(downloaded.ok());
  EXPECT_EQ(sink.body, std::string(4096, 'b'));
  EXPECT_TRUE(downloaded.body.empty());
}

TEST_F(HttpEngineTest, RequestsRunSideBySide) {
  http::Engine e(provider::RequestTimeouts(), provider::ReplyLimits(), std::string(), auth_, "t");
  http::Parallel parallel(e);
  for (std::size_t tag = 0; tag < 4; ++tag) {
    http::Request r;
    r.url = server_.url("/part/" + std::to_string(tag));
    r.collectBody = true;
    parallel.start(std::move(r), tag);
  }
  std::set<std::size_t> done;
  while (parallel.running() > 0) {
    // Requests may finish in any order, so each response is checked against the tag it comes back
    // with, not against a counter.
    const auto [tag, response] = parallel.waitOne();
    EXPECT_TRUE(response.ok());
    // No method was set, so this also fixes GET as the default.
    EXPECT_EQ(response.body, "GET /part/" + std::to_string(tag));
    done.insert(tag);
  }
  // A tag handed back twice would collapse in the set and leave fewer than 4.
  EXPECT_EQ(done.size(), 4u);
}

// libcurl resends a request whose reused connection dies before the reply;
// a request that changes the store must arrive once, its lost reply
// reported, while a read may still be repaired that way.
TEST(HttpEngineResend, ARequestThatChangesTheStoreIsSentOnce) {
  FixedCredentials auth;
  std::atomic<int> arrivals{0};
  CannedHttpServer server([&](const HttpRequest& r) {
    // Warm-up requests return before the counter, so arrivals counts /target alone.
    if (r.target == "/warm") return HttpReply::status(200, {}, "warm");
    ++arrivals;
    return HttpReply::closeWithoutReply();
  });
  http::Engine e(provider::RequestTimeouts(), provider::ReplyLimits(), std::string(), auth, "t");
  const std::string body = "<x/>";
  for (const char* method : {"PUT", "MOVE", "COPY", "DELETE", "PROPPATCH", "MKCOL", "POST"}) {
    SCOPED_TRACE(method);
    http::Request warm;
    warm.url = server.url("/warm");
    ASSERT_TRUE(e.perform(warm).ok()); // leaves a connection to reuse
    arrivals = 0;
    http::Request r;
    r.method = method;
    r.url = server.url("/target");
    r.body = body.data();
    r.bodySize = body.size();
    const http::Response lost = e.perform(r);
    EXPECT_FALSE(lost.ok());
    // No HTTP status ever came back, so the loss has to show as a transport error.
    EXPECT_NE(lost.transport, 0);
    // A silent resend would make this 2.
    EXPECT_EQ(arrivals.load(), 1);
  }
}

} // namespace
