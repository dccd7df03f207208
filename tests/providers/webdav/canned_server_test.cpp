// SPDX-License-Identifier: Apache-2.0
// The canned-reply server itself, driven by plain libcurl: what the
// providers' hostile-server tests rely on it to do.

#include "support/canned_http_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;

// Serves both as the callback's state during a transfer and as the result handed to the test.
struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::size_t limit = std::string::npos; // the client stops taking the body past this
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* f = static_cast<Fetched*>(user);
  // Returning fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR. The check comes
  // before the append, so the body ends at or just past the limit, never short of it.
  if (f->body.size() >= f->limit) return 0;
  f->body.append(data, size * count);
  return size * count;
}

Fetched fetch(const std::string& url, const std::string& method = "GET",
              const std::string& upload = std::string(), std::size_t limit = std::string::npos) {
  Fetched f;
  f.limit = limit;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would fold "/a/../b" into "/b" before sending, and the recorded target
  // could not match the one asked for.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  // Replaces only the method word, so a PROPFIND keeps its name although POSTFIELDS below would
  // otherwise make the request a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!upload.empty()) {
    // libcurl keeps this pointer without copying, so upload must live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&f));
  f.rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived, so rc has to be checked as well.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(curl);
  return f;
}

TEST(CannedHttpServer, RecordsRequestsAsSentAndAnswersWithTheHandlersReply) {
  CannedHttpServer server([](const HttpRequest& r) {
    if (r.target == "/closed") return HttpReply::closeWithoutReply();
    if (r.target == "/raw") return HttpReply::raw("HTTP/1.1 204 No Content\r\n\r\n");
    return HttpReply::status(207, {{"Content-Type", "application/xml"}}, "<x/>" + r.body);
  });
  const Fetched canned = fetch(server.url("/a/../b/%2e%2E/c?q=1"), "PROPFIND", "payload");
  EXPECT_EQ(canned.rc, CURLE_OK);
  EXPECT_EQ(canned.status, 207);
  EXPECT_EQ(canned.body, "<x/>payload");
  const Fetched raw = fetch(server.url("/raw"));
  EXPECT_EQ(raw.rc, CURLE_OK);
  EXPECT_EQ(raw.status, 204);
  EXPECT_EQ(fetch(server.url("/closed")).rc, CURLE_GOT_NOTHING);

  const auto requests = server.requests();
  // Three, because the request closed without a reply is recorded too.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  EXPECT_EQ(requests[0].target, "/a/../b/%2e%2E/c?q=1");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[0].header("content-length"), "7");
  EXPECT_EQ(requests[1].target, "/raw");
}

TEST(CannedHttpServer, AnEndlessBodyStopsWhenTheClientGoesAway) {
  CannedHttpServer server([](const HttpRequest&) {
    // Each piece is 64 KiB, so the client's 4 MiB limit is reached after 64 of them.
    return HttpReply::generated(200, {}, HttpReply::endless(std::string(64 * 1024, 'x')));
  });
  const Fetched f = fetch(server.url("/endless"), "GET", std::string(), std::size_t{4} << 20);
  // This code shows that onBody ended the transfer; the 20 s timeout would give
  // CURLE_OPERATION_TIMEDOUT.
  EXPECT_EQ(f.rc, CURLE_WRITE_ERROR);
  EXPECT_GE(f.body.size(), std::size_t{4} << 20);
  // The server's own send loop has ended, or ends with the server.
  EXPECT_EQ(server.connections(), 1u);
}

} // namespace
