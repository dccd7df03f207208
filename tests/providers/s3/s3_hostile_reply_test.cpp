// SPDX-License-Identifier: Apache-2.0
// A hostile S3 server (the canned-reply server, no gateway needed): deep,
// endless or declared replies end in a clear failure within the reply
// bounds and in memory that grows with the reply alone; a ranged read
// never takes more than it asked for.

#include "support/canned_http_server.hpp"
#include "support/child_memory.hpp"

#include <zorvan/storage/s3.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <istream>
#include <string>

namespace {

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;
using opcfs_test::CannedHttpServer;
using opcfs_test::HttpHeaders;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;

// `depth` elements, each inside the one before, inside `root`.
std::string nested(const std::string& root, std::size_t depth) {
  std::string xml = "<" + root + ">";
  for (std::size_t i = 0; i < depth; ++i)
    xml += "<a>";
  for (std::size_t i = 0; i < depth; ++i)
    xml += "</a>";
  return xml + "</" + root + ">";
}

// HEAD of any key: missing, so that a listing is asked for.
HttpReply listingServer(const HttpRequest& r, const HttpReply& listing) {
  if (r.method == "HEAD") return HttpReply::status(404);
  return listing;
}

class S3HostileReplyTest : public ::testing::Test {
protected:
  provider::S3Settings settings(const CannedHttpServer& server) const {
    provider::S3Settings s;
    s.endpoint = server.url();
    s.accessKey = "AKHOSTILETEST";
    s.secretKey = "hostile-test-secret";
    s.maxReplyBytes = std::size_t{1} << 20;
    s.stallTimeoutMs = 5000;
    s.requestTimeoutMs = 60000;
    return s;
  }

  // Runs `operation` against a provider of `server`; the failure it ends in
  // (its code, -1 when none) and its message.
  int failureOf(const CannedHttpServer& server,
                const std::function<void(provider::S3Provider&)>& operation,
                std::string* message = nullptr) {
    vfs::StorageSystemReference storage; // IRIs of "s3" need a system serving it
    const auto s3 = provider::registerS3(storage, settings(server));
    try {
      operation(*s3);
    } catch (const vfs::Exception& e) {
      if (message) *message = e.what();
      return e.getErrorCode();
    }
    return -1;
  }

  static vfs::AbsoluteIRI iri(const char* text) {
    return vfs::AbsoluteIRI(std::u16string(text, text + std::char_traits<char>::length(text)));
  }
};

TEST_F(S3HostileReplyTest, ADeepOrDeclaredListingFailsAsUnreadable) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"nested 100000 deep", nested("ListBucketResult", 100000)},
      {"nested one past the bound", nested("ListBucketResult", 64)},
      {"a document type",
       "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
       "<ListBucketResult><Contents><Key>&b;</Key></Contents></ListBucketResult>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply listing = HttpReply::status(200, {{"Content-Type", "application/xml"}}, c.body);
    CannedHttpServer server([&](const HttpRequest& r) { return listingServer(r, listing); });
    std::string message;
    EXPECT_EQ(failureOf(
                  server, [](provider::S3Provider& s3) { s3.list(iri("s3://b/folder"), false); },
                  &message),
              vfs::IOError);
    EXPECT_EQ(message, "The S3 server's listing could not be read");
  }
}

TEST_F(S3HostileReplyTest, ANestingJustInsideTheBoundIsRead) {
  // The root and 63 more: exactly the default bound of 64.
  const HttpReply listing = HttpReply::status(
      200, {},
      nested("ListBucketResult", 63).insert(18, "<Contents><Key>folder/x</Key></Contents>"));
  CannedHttpServer server([&](const HttpRequest& r) { return listingServer(r, listing); });
  std::vector<provider::ListItem> items;
  EXPECT_EQ(
      failureOf(server,
                [&](provider::S3Provider& s3) { items = s3.list(iri("s3://b/folder"), false); }),
      -1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].iri.toString(), u"s3://b/folder/x");
}

TEST_F(S3HostileReplyTest, ADeepErrorReplyFailsByItsStatus) {
  // Any request may get an error reply: its S3 code is lost, not the status.
  const HttpReply refusal =
      HttpReply::status(403, {}, "<Error>" + nested("Code", 100000) + "</Error>");
  CannedHttpServer server([&](const HttpRequest& r) { return listingServer(r, refusal); });
  std::string message;
  EXPECT_EQ(
      failureOf(
          server, [](provider::S3Provider& s3) { s3.list(iri("s3://b/folder"), false); }, &message),
      vfs::AccessDenied);
  EXPECT_NE(message.find("(GET: HTTP 403)"), std::string::npos) << message;
}

TEST_F(S3HostileReplyTest, AnEndlessReplyFailsAtTheReplyBound) {
  struct Case {
    const char* name;
    int status;
    vfs::ErrorCode code;
  };
  const Case cases[] = {
      {"listing", 200, vfs::IOError},
      {"error reply", 500, vfs::IOError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply endless =
        HttpReply::generated(c.status, {}, [first = true](std::string& chunk) mutable {
          chunk = first ? "<ListBucketResult>" : "";
          first = false;
          while (chunk.size() < 64 * 1024)
            chunk += "<Contents><Key>folder/k</Key><Size>1</Size></Contents>";
          return true;
        });
    CannedHttpServer server([&](const HttpRequest& r) { return listingServer(r, endless); });
    std::string message;
    EXPECT_EQ(failureOf(
                  server, [](provider::S3Provider& s3) { s3.list(iri("s3://b/folder"), false); },
                  &message),
              c.code);
    EXPECT_NE(message.find("reply longer than its bound of 1048576 bytes"), std::string::npos)
        << message;
    EXPECT_LE(server.generatedBytes(), std::size_t{64} << 20) << "the client stopped reading";
  }
}

TEST_F(S3HostileReplyTest, ARangedReadNeverTakesMoreThanItAskedFor) {
  CannedHttpServer server([](const HttpRequest& r) {
    if (r.method == "HEAD")
      return HttpReply::status(200, {{"Content-Length", "10"}, {"ETag", "\"e\""}});
    // No Content-Length, and no end.
    return HttpReply::generated(206, {}, HttpReply::endless(std::string(64 * 1024, 'x')));
  });
  std::string message;
  EXPECT_EQ(failureOf(server,
                      [&](provider::S3Provider& s3) {
                        auto in = s3.openInput(iri("s3://b/f.bin"), std::ios_base::in);
                        std::istream stream(in.get());
                        stream.exceptions(std::ios_base::badbit);
                        try {
                          stream.get();
                        } catch (const std::ios_base::failure& e) {
                          message = e.what();
                        }
                      }),
            -1);
  EXPECT_NE(message.find("reply longer than its bound of 10 bytes"), std::string::npos) << message;
}

// A read pinned to the version it opened: a server that ignores If-Match
// (or answers without a tag) and serves another version for a later range
// ends the read there, with none of the other version's bytes delivered.
TEST_F(S3HostileReplyTest, ARangedReadTakesOnlyRepliesOfItsOwnVersion) {
  const std::uint64_t kSize = std::uint64_t{3} * provider::S3Settings().readChunkBytes;
  struct Case {
    const char* name;
    const char* laterTag; // of the replies after the first; nullptr: none
    int laterStatus;
    bool whole;
  };
  const Case cases[] = {
      {"the same version", "\"v1\"", 206, true},
      {"the same version, weak", "W/\"v1\"", 206, true},
      {"another version, If-Match ignored", "\"v2\"", 206, false},
      {"no tag", nullptr, 206, false},
      {"If-Match honoured", "\"v2\"", 412, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> firstRange{0}; // set by the server's thread
    CannedHttpServer server([&](const HttpRequest& r) {
      if (r.method == "HEAD")
        return HttpReply::status(200,
                                 {{"Content-Length", std::to_string(kSize)}, {"ETag", "\"v1\""}});
      // "bytes=FIRST-LAST": the bytes asked for, "a" for the first range, "b" after it.
      const std::string range = r.header("Range");
      const std::uint64_t first = std::stoull(range.substr(6));
      const std::uint64_t last = std::stoull(range.substr(range.find('-') + 1));
      if (first == 0) {
        firstRange = last + 1;
        return HttpReply::status(206, {{"ETag", "\"v1\""}}, std::string(last + 1, 'a'));
      }
      if (c.laterStatus != 206) return HttpReply::status(c.laterStatus);
      HttpHeaders headers;
      if (c.laterTag) headers.emplace_back("ETag", c.laterTag);
      return HttpReply::status(206, headers, std::string(last - first + 1, 'b'));
    });
    std::string read, message;
    const int code = failureOf(server, [&](provider::S3Provider& s3) {
      // Byte by byte from the buffer itself: a failed range reaches here as
      // it is thrown, after every byte that came before it.
      auto in = s3.openInput(iri("s3://b/f.bin"), std::ios_base::in);
      read.reserve(kSize);
      try {
        for (int ch; (ch = in->sbumpc()) != std::char_traits<char>::eof();)
          read.push_back(static_cast<char>(ch));
      } catch (const std::ios_base::failure& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(code, -1);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("If-Match"), "\"v1\"") << "the read names its version";
    const auto as = static_cast<std::uint64_t>(std::count(read.begin(), read.end(), 'a'));
    const auto bs = static_cast<std::uint64_t>(std::count(read.begin(), read.end(), 'b'));
    EXPECT_EQ(as, firstRange);
    if (c.whole) {
      EXPECT_EQ(read.size(), kSize);
      EXPECT_EQ(bs, kSize - firstRange);
      EXPECT_TRUE(message.empty()) << message;
    } else {
      EXPECT_EQ(bs, 0u) << "nothing of another version";
      EXPECT_EQ(read.size(), firstRange);
      EXPECT_NE(message.find("changed by someone else"), std::string::npos) << message;
    }
  }
}

// Peak memory of reading a reply nested 40000 deep (280 KB), with the
// nesting bound lifted, in a child of its own: what the reader keeps grows
// with the reply, not with the square of its depth (which took 1.7 GB).
TEST_F(S3HostileReplyTest, ADeepReplyCostsMemoryInProportionToItsSize) {
  const opcfs_test::ChildPeak peak = opcfs_test::measureInChild(
      [](const std::string& url) {
        vfs::StorageSystemReference storage;
        provider::S3Settings s;
        s.endpoint = url;
        s.accessKey = "AKHOSTILETEST";
        s.secretKey = "hostile-test-secret";
        s.maxXmlDepth = 1000000;
        try {
          provider::registerS3(storage, s)->list(iri("s3://b/folder"), false);
        } catch (const vfs::Exception& e) {
          return static_cast<int>(e.getErrorCode());
        }
        return -1;
      },
      [](const std::function<void(const std::string&)>& hand) {
        const HttpReply listing = HttpReply::status(200, {}, nested("ListBucketResult", 40000));
        CannedHttpServer server([&](const HttpRequest& r) { return listingServer(r, listing); });
        hand(server.url());
      });
  ASSERT_TRUE(peak.ran);
  EXPECT_EQ(peak.code, vfs::NotFound) << "an empty page of a folder that has nothing";
  EXPECT_LT(peak.grownKiB, 32 * 1024);
}

} // namespace
