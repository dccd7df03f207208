// SPDX-License-Identifier: Apache-2.0
// User information written into an S3 IRI never shows: every operation, on
// a server where each fails, throws texts without it, and no request
// carries it.

#include "support/canned_http_server.hpp"
#include "support/every_operation.hpp"

#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/s3.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// The "prefix" query parameter of a listing, decoded.
std::string prefixOf(const std::string& target) {
  const std::size_t at = target.find("prefix=");
  if (at == std::string::npos) return std::string();
  std::string out;
  for (std::size_t i = at + 7; i < target.size() && target[i] != '&'; ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      out.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

// No object, but every prefix holds one (free temporary names aside: a
// search for one that never ends is another matter); nothing may be
// changed.
HttpReply everythingAFolder(const HttpRequest& r) {
  const std::string denied = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>";
  if (r.method == "HEAD") return HttpReply::status(404);
  if (r.method != "GET" || r.target.find("list-type=2") == std::string::npos)
    return HttpReply::status(403, {{"Content-Type", "application/xml"}}, denied);
  const std::string prefix = prefixOf(r.target);
  std::string body = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
  if (prefix.size() < 5 || prefix.compare(prefix.size() - 5, 5, ".tmp/") != 0)
    body += "<Contents><Key>" + prefix + "x</Key><Size>1</Size></Contents>";
  body += "</ListBucketResult>";
  return HttpReply::status(200, {{"Content-Type", "application/xml"}}, body);
}

struct Server {
  const char* name;
  CannedHttpServer::Handler handler;
};

const Server kServers[] = {
    {"every request fails",
     [](const HttpRequest&) {
       return HttpReply::status(500, {{"Content-Type", "application/xml"}},
                                "<Error><Code>InternalError</Code></Error>");
     }},
    {"every key is a folder", &everythingAFolder},
    {"no reply", [](const HttpRequest&) { return HttpReply::closeWithoutReply(); }},
};

class S3UserInfoTest : public ::testing::Test {
protected:
  void run(const std::function<std::vector<opcfs_test::OperationOutcome>(
               opc::FileSystemOps&, const std::u16string& base)>& operations) {
    for (const Server& s : kServers) {
      SCOPED_TRACE(s.name);
      CannedHttpServer server(s.handler);
      vfs::StorageSystemReference storage;
      provider::S3Settings settings;
      settings.endpoint = server.url();
      settings.accessKey = "AKEXAMPLE";
      settings.secretKey = "example-secret";
      settings.connectTimeoutMs = 2000;
      settings.stallTimeoutMs = 2000;
      provider::registerS3(storage, settings);
      opc::VirtualFileSystemOps ops(storage);
      for (const auto& o : operations(ops, u"s3://leakuser:leakpw@bucket/")) {
        all_.insert(o.name);
        if (!o.failed) continue;
        failed_.insert(o.name);
        EXPECT_EQ(o.text.find("leakpw"), std::string::npos) << o.name << ": " << o.text;
        EXPECT_EQ(o.text.find("leakuser"), std::string::npos) << o.name << ": " << o.text;
      }
      for (const HttpRequest& r : server.requests()) {
        std::string sent = r.method + " " + r.target + "\n" + r.body;
        for (const auto& [name, value] : r.headers)
          sent += name + ": " + value + "\n";
        EXPECT_EQ(sent.find("leak"), std::string::npos) << sent;
      }
    }
    // Each operation failed on some server, so every one was looked at.
    for (const std::string& name : all_)
      EXPECT_EQ(failed_.count(name), 1u) << name << " failed nowhere";
  }

  std::set<std::string> all_, failed_;
};

TEST_F(S3UserInfoTest, NoOperationShowsIt) {
  run([](opc::FileSystemOps& ops, const std::u16string& base) {
    return opcfs_test::runEveryOperation(ops, base + u"f.txt", base + u"d", base + u"o.txt");
  });
}

// The save names its source through the display helper too.
TEST_F(S3UserInfoTest, NoSaveShowsIt) {
  run([](opc::FileSystemOps& ops, const std::u16string& base) {
    return opcfs_test::runEverySave(ops, base + u"f.txt", base + u"d");
  });
}

} // namespace
