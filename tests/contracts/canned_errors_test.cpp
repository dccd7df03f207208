// SPDX-License-Identifier: Apache-2.0
// The error paths of the remote providers against a loopback server that
// answers each request with a canned reply: one row per reply a real server
// will not give on demand, each with the storage code it must become and a
// message that names no URL (the location is kept apart from it).

#include "contracts/provider_contract.hpp"
#include "support/canned_http_server.hpp"

#include <zorvan/storage/s3.hpp>
#include <zorvan/storage/webdav.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ios>
#include <string>

namespace opcfs_contract {

namespace {

using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;
namespace provider = zorvan::storage::provider;

enum class Remote { WebDav, S3 };
enum class Operation { Size, Read };

const char* kWhen = "Sat, 02 Jan 2027 10:00:00 GMT";

std::string s3Error(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
         "</Code><Message>canned</Message><RequestId>1</RequestId></Error>";
}

/// A multistatus describing one file of `size` bytes at `href`.
std::string davFile(const std::string& href, int size) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
         "<D:href>" +
         href + "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
         std::to_string(size) + "</D:getcontentlength><D:getlastmodified>" + kWhen +
         "</D:getlastmodified><D:getetag>\"e1\"</D:getetag></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

/// 100 bytes announced, 10 sent, then the connection closes.
HttpReply cutBody(int status) {
  return HttpReply::raw("HTTP/1.1 " + std::to_string(status) +
                        " Reply\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: 100\r\nETag: \"e1\"\r\nLast-Modified: " +
                        kWhen + "\r\n\r\n0123456789");
}

/// The failure reached the caller as std::ios_base::failure: its message
/// tells the cause, its storage code is gone.
constexpr int kCodeLost = -3;

struct Case {
  std::string name;
  Remote remote;
  Operation operation;
  /// The reply to the request under test; the requests before it are
  /// answered as a server that holds the file would.
  std::function<HttpReply(const HttpRequest&)> reply;
  int code;
  /// With kCodeLost, what the message must still say.
  const char* cause = "";
};

/// The WebDAV provider's requests: PROPFIND for the size, GET for the
/// content (after a PROPFIND that finds the file).
HttpReply davReply(const Case& c, const HttpRequest& r) {
  if (c.operation == Operation::Read && r.method == "PROPFIND")
    return HttpReply::status(207, {{"Content-Type", "application/xml"}}, davFile(r.target, 100));
  return c.reply(r);
}

/// The S3 provider's requests: HEAD for the object (missing here, so that
/// the listing that looks for a folder of that name carries the reply's
/// error body), or HEAD that finds it and ranged GETs for the content.
HttpReply s3Reply(const Case& c, const HttpRequest& r) {
  if (r.method == "HEAD") {
    if (c.operation == Operation::Size) return HttpReply::status(404);
    return HttpReply::status(
        200, {{"Content-Length", "100"}, {"ETag", "\"e1\""}, {"Last-Modified", kWhen}});
  }
  return c.reply(r);
}

std::function<HttpReply(const HttpRequest&)> status(int code, const std::string& s3Code = "") {
  return [code, s3Code](const HttpRequest&) {
    return HttpReply::status(code, {{"Content-Type", "application/xml"}}, s3Error(s3Code));
  };
}

std::function<HttpReply(const HttpRequest&)> body(int code, std::string text) {
  return [code, text](const HttpRequest&) {
    return HttpReply::status(code, {{"Content-Type", "application/xml"}}, text);
  };
}

/// A size request answered with the status `http` (and for S3 the error
/// `s3Code`), which must become `code`; named by what the server says.
Case davStatus(int http, int code) {
  return {"WebDAV " + std::to_string(http), Remote::WebDav, Operation::Size, status(http), code};
}
Case s3Status(int http, const std::string& s3Code, int code) {
  return {"S3 " + std::to_string(http) + (s3Code.empty() ? "" : " " + s3Code), Remote::S3,
          Operation::Size, status(http, s3Code), code};
}

const std::string kCutListing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><Contents><Key>c/";
const std::string kCutMultistatus = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
                                    "xmlns:D=\"DAV:\"><D:response><D:href>";

const Case kCases[] = {
    davStatus(403, vfs::AccessDenied),
    davStatus(404, vfs::NotFound),
    davStatus(409, vfs::NotFound),
    davStatus(412, vfs::AlreadyExists),
    davStatus(500, vfs::IOError),
    // Unlike S3's SlowDown, a WebDAV 503 is taken as a failure, not as busy.
    davStatus(503, vfs::IOError),
    davStatus(507, vfs::NoSpace),
    {"WebDAV malformed multistatus", Remote::WebDav, Operation::Size, body(207, kCutMultistatus),
     vfs::IOError},
    {"WebDAV cut multistatus", Remote::WebDav, Operation::Size,
     [](const HttpRequest&) { return cutBody(207); }, vfs::IOError},
    {"WebDAV closed without a reply", Remote::WebDav, Operation::Size,
     [](const HttpRequest&) { return HttpReply::closeWithoutReply(); }, vfs::IOError},
    {"WebDAV cut content", Remote::WebDav, Operation::Read,
     [](const HttpRequest&) { return cutBody(200); }, vfs::IOError},
    {"WebDAV content refused", Remote::WebDav, Operation::Read, status(403), vfs::AccessDenied},

    s3Status(403, "AccessDenied", vfs::AccessDenied),
    s3Status(403, "QuotaExceeded", vfs::NoSpace),
    s3Status(404, "NoSuchBucket", vfs::NotFound),
    s3Status(404, "NoSuchKey", vfs::NotFound),
    s3Status(409, "BucketAlreadyExists", vfs::AlreadyExists),
    s3Status(400, "EntityTooLarge", vfs::NoSpace),
    s3Status(507, "", vfs::NoSpace),
    s3Status(409, "BucketNotEmpty", vfs::DirectoryNotEmpty),
    s3Status(412, "PreconditionFailed", vfs::Changed),
    s3Status(500, "InternalError", vfs::IOError),
    s3Status(503, "SlowDown", vfs::TryAgain),
    {"S3 malformed listing", Remote::S3, Operation::Size, body(200, kCutListing), vfs::IOError},
    {"S3 error body that is no XML", Remote::S3, Operation::Size, body(500, "<Error><Code>"),
     vfs::IOError},
    {"S3 closed without a reply", Remote::S3, Operation::Size,
     [](const HttpRequest&) { return HttpReply::closeWithoutReply(); }, vfs::IOError},
    // A GET that fails while an S3 object is read reaches the reader with
    // its message but without its code.
    {"S3 cut content", Remote::S3, Operation::Read, [](const HttpRequest&) { return cutBody(206); },
     kCodeLost, "Input/output error (GET: "},
    {"S3 content refused", Remote::S3, Operation::Read, status(403, "AccessDenied"), kCodeLost,
     "Access denied (GET: HTTP 403"},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CannedReplies : public ::testing::TestWithParam<Case> {};

TEST_P(CannedReplies, BecomeTheirStorageCodeWithoutAUrlInTheMessage) {
  const Case& c = GetParam();
  CannedHttpServer server([&c](const HttpRequest& r) {
    return c.remote == Remote::WebDav ? davReply(c, r) : s3Reply(c, r);
  });
  vfs::StorageSystemReference storage;
  std::u16string at;
  if (c.remote == Remote::WebDav) {
    provider::WebDavSettings s;
    s.connectTimeoutMs = 2000;
    s.stallTimeoutMs = 2000;
    provider::registerWebDav(storage, s);
    const std::string url = server.url("/dav/f");
    at.assign(url.begin(), url.end());
  } else {
    provider::S3Settings s;
    s.endpoint = server.url();
    s.accessKey = "AKIDCANNED0000000000";
    s.secretKey = "canned-secret-key-0123456789";
    s.connectTimeoutMs = 2000;
    s.stallTimeoutMs = 2000;
    provider::registerS3(storage, s);
    at = u"s3://b/c/f";
  }
  const vfs::File file(vfs::AbsoluteIRI(at), storage);
  std::string message;
  vfs::AbsoluteIRI location;
  const int code = [&] {
    try {
      if (c.operation == Operation::Size) {
        file.getAttributes();
      } else {
        vfs::ifstream in(file, std::ios_base::in | std::ios_base::binary);
        in.exceptions(std::ios_base::badbit);
        // read() lets the buffer's exception through (badbit is set to
        // throw); copying to another stream's buffer would swallow it.
        char content[200];
        in.read(content, sizeof content);
        if (!in.eof() || in.gcount() != 100) return -2; // the failure went unreported
      }
    } catch (const vfs::Exception& e) {
      message = e.what();
      location = e.getLocation();
      return static_cast<int>(e.getErrorCode());
    } catch (const std::ios_base::failure& e) {
      message = e.what();
      location = vfs::AbsoluteIRI(at);
      return kCodeLost;
    }
    return -1;
  }();
  EXPECT_EQ(code, c.code) << message;
  if (c.code == kCodeLost) {
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  }
  EXPECT_EQ(message.find("://"), std::string::npos) << message;
  EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_EQ(location.toString(), vfs::AbsoluteIRI(at).toString())
      << "the failure names the entry apart";
  EXPECT_FALSE(server.requests().empty());
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char ch : info.param.name)
    name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, CannedReplies, ::testing::ValuesIn(kCases), caseName);

} // namespace

} // namespace opcfs_contract
