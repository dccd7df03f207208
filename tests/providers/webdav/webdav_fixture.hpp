#pragma once

// One server per test program, a fresh share folder per test, and a virtual
// back-end whose storage system serves "http" through the WebDAV provider.

#include "providers/webdav/dav_server.hpp"

#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/webdav.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace opcfs_test {

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

inline std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}
inline std::string narrowAscii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text)
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

class WebDavTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server_ = new DavServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    std::random_device rd;
    folder_ = "dav/t" + std::to_string(rd());
    server_->makeFolder(folder_);
    provider::registerWebDav(storage_, settings());
  }

  virtual provider::WebDavSettings settings() const {
    provider::WebDavSettings s;
    s.connectTimeoutMs = 5000;
    s.stallTimeoutMs = 10000;
    return s;
  }

  /// Share path of `name` in the test's folder ("dav/t123/name").
  std::string share(const std::string& name) const { return folder_ + "/" + name; }
  /// IRI of `name` in the test's folder.
  std::u16string iri(const std::string& name = "") const {
    return server_->iri(name.empty() ? folder_ : share(name));
  }

  static DavServer* server_;
  std::string folder_;
  vfs::StorageSystemReference storage_;
  opc::VirtualFileSystemOps ops_{storage_};
};

inline DavServer* WebDavTest::server_ = nullptr;

} // namespace opcfs_test
