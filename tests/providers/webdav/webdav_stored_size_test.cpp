// SPDX-License-Identifier: Apache-2.0
// A server that keeps part of an upload and reports success: the stored
// size is checked after the PUT, so a save never installs a torn file. A
// small share of the test's own (files in memory) that can be told to keep
// only half of each upload.

#include "providers/webdav/webdav_fixture.hpp"
#include "support/canned_http_server.hpp"
#include "support/kept_write_failure.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

using opcfs_test::CannedHttpServer;
using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Files of one collection, "/share/", in memory.
class MemoryShare {
public:
  explicit MemoryShare(bool keepsHalf) : keepsHalf_(keepsHalf) {}

  HttpReply answer(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string path = r.target;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (r.method == "PROPFIND") {
      if (path == "/share") return multistatus(path + "/", true, 0);
      const auto it = files_.find(path);
      if (it == files_.end()) return HttpReply::status(404);
      return multistatus(path, false, it->second.size());
    }
    if (r.method == "GET") {
      const auto it = files_.find(path);
      return it == files_.end() ? HttpReply::status(404) : HttpReply::status(200, {}, it->second);
    }
    if (r.method == "PUT") {
      files_[path] = keepsHalf_ ? r.body.substr(0, r.body.size() / 2) : r.body;
      return HttpReply::status(201);
    }
    if (r.method == "DELETE") return HttpReply::status(files_.erase(path) ? 204 : 404);
    if (r.method == "MOVE" || r.method == "COPY") {
      const auto it = files_.find(path);
      if (it == files_.end()) return HttpReply::status(404);
      std::string to = r.header("Destination");
      to = to.substr(to.find("/share/"));
      const bool existed = files_.count(to) != 0;
      if (existed && r.header("Overwrite") == "F") return HttpReply::status(412);
      files_[to] = it->second;
      if (r.method == "MOVE") files_.erase(path);
      return HttpReply::status(existed ? 204 : 201);
    }
    return HttpReply::status(405);
  }

  std::string content(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(path);
    return it == files_.end() ? "<missing>" : it->second;
  }
  void put(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = content;
  }

private:
  static HttpReply multistatus(const std::string& href, bool collection, std::size_t size) {
    std::string prop = collection ? "<D:resourcetype><D:collection/></D:resourcetype>"
                                  : "<D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
                                        "</D:getcontentlength>";
    const std::string body =
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
        "</D:href><D:propstat><D:prop>" + prop +
        "<D:getlastmodified>Thu, 01 Feb 2024 10:00:00 GMT</D:getlastmodified></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
    return HttpReply::status(207, {{"Content-Type", "application/xml"}}, body);
  }

  bool keepsHalf_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

TEST(WebDavStoredSize, AHalfStoredUploadFailsTheSaveAndReplacesNothing) {
  const std::string fresh = "twenty-six bytes of new!!\n";
  ASSERT_EQ(fresh.size(), 26u);
  char folder[] = "/tmp/opcfs-stored-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string source = std::string(folder) + "/new";
  std::ofstream(source, std::ios::binary) << fresh;
  for (const bool keepsHalf : {false, true}) {
    SCOPED_TRACE(keepsHalf ? "keeps half" : "keeps all");
    MemoryShare share(keepsHalf);
    share.put("/share/t.txt", "old content");
    CannedHttpServer server([&share](const HttpRequest& r) { return share.answer(r); });
    vfs::StorageSystemReference storage;
    provider::WebDavSettings settings;
    settings.connectTimeoutMs = 2000;
    settings.stallTimeoutMs = 2000;
    provider::registerWebDav(storage, settings);
    opc::VirtualFileSystemOps ops(storage);
    opc::LocalFileSystemOps local;
    const std::u16string target = widen(server.url("/share/t.txt"));
    boost::system::error_code ec;
    ops.replaceFileWithBackup(target, local, widen(source), opc::CommitOptions(), ec);
    if (!keepsHalf) {
      EXPECT_FALSE(ec.failed()) << ec.message();
      EXPECT_EQ(share.content("/share/t.txt"), fresh);
      continue;
    }
    EXPECT_TRUE(ec.failed()) << "a torn upload made a successful save";
    EXPECT_EQ(share.content("/share/t.txt"), "old content");
    for (const HttpRequest& r : server.requests())
      EXPECT_FALSE((r.method == "MOVE" || r.method == "COPY") &&
                   r.header("Destination").find("/share/t.txt") != std::string::npos)
          << "the torn file was installed: " << r.method << " " << r.target;
  }
  std::filesystem::remove_all(folder);
}

TEST(WebDavStoredSize, AHalfStoredStreamFailsItsFlush) {
  MemoryShare share(true);
  CannedHttpServer server([&share](const HttpRequest& r) { return share.answer(r); });
  vfs::StorageSystemReference storage;
  provider::registerWebDav(storage, provider::WebDavSettings());
  opc::VirtualFileSystemOps ops(storage);
  auto out = ops.createOutputStream(widen(server.url("/share/s.txt")),
                                    std::ios_base::out | std::ios_base::binary);
  *out << std::string(26, 'x');
  out->flush();
  EXPECT_FALSE(*out);
  const auto failure = opcfs_test::keptWriteFailure(*out);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->getErrorCode(), vfs::IOError);
  EXPECT_STREQ(failure->what(), "The WebDAV server stored 13 of 26 bytes (PUT: success reported)");
}

} // namespace
