// SPDX-License-Identifier: Apache-2.0
// The S3 provider against a hostile server of the tests' own (a canned-reply
// loopback server): listings that leave their prefix, refer back to
// themselves or repeat their continuation token end with a failure and
// delete nothing; an upload the server stores only in part is never a
// successful write.

#include "support/canned_http_server.hpp"
#include "support/kept_write_failure.hpp"

#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/s3.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace {

using boost::system::error_code;
using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

/// The decoded value of `name` in the request's query; "" when absent.
std::string queryValue(const std::string& target, const std::string& name) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return std::string();
  const std::string query = target.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) {
      std::string out;
      for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '%' && i + 2 < pair.size()) {
          out.push_back(static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(pair[i]);
        }
      }
      return out;
    }
    at = end + 1;
  }
  return std::string();
}

bool isListing(const HttpRequest& r) {
  return r.method == "GET" && r.target.find("list-type=2") != std::string::npos;
}

/// A ListObjectsV2 reply.
HttpReply listing(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                  const std::string& nextToken = std::string()) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
  for (const std::string& key : keys)
    xml += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  for (const std::string& prefix : prefixes)
    xml += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  xml += std::string("<IsTruncated>") + (nextToken.empty() ? "false" : "true") + "</IsTruncated>";
  if (!nextToken.empty()) xml += "<NextContinuationToken>" + nextToken + "</NextContinuationToken>";
  xml += "</ListBucketResult>";
  return HttpReply::status(200, {{"Content-Type", "application/xml"}}, xml);
}

/// A virtual back-end whose "s3" IRIs go to `server`.
class HostileS3 {
public:
  explicit HostileS3(const CannedHttpServer& server) {
    provider::S3Settings s;
    s.endpoint = server.url();
    s.accessKey = "AKIDHOSTILETEST00000";
    s.secretKey = "hostile-test-secret";
    s.partSizeBytes = std::size_t{5} << 20;
    s.connectTimeoutMs = 2000;
    s.stallTimeoutMs = 5000;
    provider::registerS3(storage_, s);
  }
  opc::VirtualFileSystemOps& ops() { return ops_; }

private:
  vfs::StorageSystemReference storage_;
  opc::VirtualFileSystemOps ops_{storage_};
};

std::size_t countOf(const std::vector<HttpRequest>& requests,
                    const std::function<bool(const HttpRequest&)>& which) {
  std::size_t n = 0;
  for (const HttpRequest& r : requests)
    n += which(r) ? 1 : 0;
  return n;
}

TEST(S3HostileServer, KeysOutsideTheFolderAreRefusedAndNothingIsDeleted) {
  // The folder's own listing looks right; the full listing a recursive
  // removal reads holds a key of another folder.
  CannedHttpServer server([](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::status(r.target == "/b" ? 200 : 404);
    if (isListing(r)) {
      if (!queryValue(r.target, "delimiter").empty()) return listing({"folder/a"}, {});
      return listing({"folder/a", "other/keep.txt"}, {});
    }
    return HttpReply::status(204);
  });
  HostileS3 s3(server);
  error_code ec;
  s3.ops().removeAll(u"s3://b/folder", ec);
  EXPECT_EQ(ec.value(), EIO) << ec.message();
  EXPECT_EQ(countOf(server.requests(), [](const HttpRequest& r) { return r.method == "DELETE"; }),
            0u);

  // A delimited listing with an entry below a subfolder, or a subfolder of
  // another folder, is refused alike.
  for (const auto& [keys, prefixes] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{"folder/x/y"}, {}},
        {{}, {"other/"}},
        {{}, {"folder/x/y/"}}}) {
    CannedHttpServer liar([&keys = keys, &prefixes = prefixes](const HttpRequest& r) {
      if (r.method == "HEAD") return HttpReply::status(r.target == "/b" ? 200 : 404);
      if (isListing(r)) return listing(keys, prefixes);
      return HttpReply::status(204);
    });
    HostileS3 lied(liar);
    std::vector<std::u16string> files;
    lied.ops().getFiles(u"s3://b/folder", files, true, ec);
    EXPECT_EQ(ec.value(), EIO) << ec.message();
    EXPECT_TRUE(files.empty());
  }
}

TEST(S3HostileServer, AListingThatRefersBackToItselfEnds) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(const std::string& prefix)> prefixes;
  };
  const Case cases[] = {
      // Each folder holds "..": deeper and deeper keys, which end at the
      // longest key S3 has.
      {"a \"..\" below every folder", [](const std::string& p) { return std::vector{p + "../"}; }},
      {"always the same folder",
       [](const std::string&) { return std::vector<std::string>{"folder/../"}; }},
      {"the folder itself", [](const std::string& p) { return std::vector{p}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedHttpServer server([&c](const HttpRequest& r) {
      if (r.method == "HEAD") return HttpReply::status(r.target == "/b" ? 200 : 404);
      if (isListing(r)) {
        const std::string prefix = queryValue(r.target, "prefix");
        return listing({prefix + "a"}, c.prefixes(prefix));
      }
      return HttpReply::status(500);
    });
    HostileS3 s3(server);
    std::vector<std::u16string> files;
    error_code ec;
    s3.ops().getFiles(u"s3://b/folder", files, true, ec);
    EXPECT_TRUE(ec.failed());
    // One listing per level at most: the key bound ends the descent.
    EXPECT_LT(countOf(server.requests(), isListing), 400u);
  }
}

TEST(S3HostileServer, ARepeatedContinuationTokenEndsTheListing) {
  std::atomic<int> page{0};
  CannedHttpServer server([&page](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::status(r.target == "/b" ? 200 : 404);
    if (isListing(r)) {
      const std::string prefix = queryValue(r.target, "prefix");
      // New keys on every page, the same token.
      return listing({prefix + "k" + std::to_string(page++)}, {}, "same-token");
    }
    return HttpReply::status(204);
  });
  HostileS3 s3(server);
  std::vector<std::u16string> files;
  error_code ec;
  s3.ops().getFiles(u"s3://b/folder", files, false, ec);
  EXPECT_EQ(ec.value(), EIO) << ec.message();
  s3.ops().removeAll(u"s3://b/folder", ec);
  EXPECT_EQ(ec.value(), EIO) << ec.message();
  EXPECT_EQ(countOf(server.requests(), [](const HttpRequest& r) { return r.method == "DELETE"; }),
            0u);
  EXPECT_LT(countOf(server.requests(), isListing), 12u);
}

TEST(S3HostileServer, AnEntryListedTwiceIsTakenOnce) {
  CannedHttpServer server([](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::status(r.target == "/b" ? 200 : 404);
    if (isListing(r)) {
      if (queryValue(r.target, "prefix") == "folder/sub/") return listing({"folder/sub/x"}, {});
      const std::string token = queryValue(r.target, "continuation-token");
      // The second page repeats the first one's entries.
      return listing({"folder/a"}, {"folder/sub/"}, token.empty() ? "second" : "");
    }
    return HttpReply::status(204);
  });
  HostileS3 s3(server);
  std::vector<std::u16string> files;
  s3.ops().getFiles(u"s3://b/folder", files, true);
  EXPECT_EQ(files, (std::vector<std::u16string>{u"s3://b/folder/a", u"s3://b/folder/sub/x"}));
  // The folder listed twice is listed into once.
  EXPECT_EQ(countOf(server.requests(),
                    [](const HttpRequest& r) {
                      return isListing(r) && queryValue(r.target, "prefix") == "folder/sub/";
                    }),
            1u);
}

/// Answers like a gateway that ignores Content-MD5 and stores only the
/// first half of every body it gets, with the ETag of what it stored.
class HalfStoringServer {
public:
  HalfStoringServer() : server_([this](const HttpRequest& r) { return answer(r); }) {}
  CannedHttpServer& server() { return server_; }

private:
  HttpReply answer(const HttpRequest& r) {
    if (r.method == "HEAD") return HttpReply::status(r.target == "/b" ? 200 : 404);
    if (isListing(r)) return listing({}, {});
    if (r.method == "POST" && r.target.find("?uploads=") != std::string::npos)
      return HttpReply::status(200, {},
                               "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                               "</InitiateMultipartUploadResult>");
    if (r.method == "PUT") {
      const std::string stored = r.body.substr(0, r.body.size() / 2);
      return HttpReply::status(200, {{"ETag", "\"" + md5Hex(stored) + "\""}});
    }
    return HttpReply::status(204);
  }
  // The MD5 of the few test bodies, known from outside the provider.
  static std::string md5Hex(const std::string& stored) {
    if (stored == "hello") return "5d41402abc4b2a76b9719d911017c592";
    return "0123456789abcdef0123456789abcdef"; // not the MD5 of any body sent here
  }
  CannedHttpServer server_;
};

TEST(S3HostileServer, AnUploadStoredInPartIsNeverASuccessfulWrite) {
  struct Case {
    const char* what;
    std::string content;
    const char* contentMd5; // of the whole content, by openssl md5 | base64
  };
  const Case cases[] = {
      {"one PUT", "hello world", "XrY7u+Ae7tCTyyK7j1rNww=="},
      {"a multipart upload", std::string((std::size_t{6} << 20), 'p'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HalfStoringServer half;
    HostileS3 s3(half.server());
    auto out = s3.ops().createOutputStream(u"s3://b/doc.bin", std::ios_base::out);
    ASSERT_TRUE(out);
    out->write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
    out->flush();
    EXPECT_FALSE(out->good());
    const auto failure = opcfs_test::keptWriteFailure(*out);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->getErrorCode(), vfs::IOError) << failure->what();
    out.reset();
    const auto requests = half.server().requests();
    // Every body went with its MD5, so that a real server refuses a cut one.
    std::size_t puts = 0;
    for (const HttpRequest& r : requests) {
      if (r.method != "PUT") continue;
      ++puts;
      EXPECT_TRUE(r.hasHeader("Content-MD5")) << r.target;
      if (c.contentMd5) {
        EXPECT_EQ(r.header("Content-MD5"), c.contentMd5);
      }
    }
    EXPECT_GE(puts, 1u);
    // No completion of an upload whose part was cut.
    EXPECT_EQ(countOf(requests,
                      [](const HttpRequest& r) {
                        return r.method == "POST" &&
                               r.target.find("uploadId=") != std::string::npos;
                      }),
              0u);
  }
}

} // namespace
