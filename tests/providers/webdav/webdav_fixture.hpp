// SPDX-License-Identifier: Apache-2.0
#pragma once

// One server of each kind per test program, a fresh share folder per test,
// and a virtual back-end whose storage system serves "http" through the
// WebDAV provider. Tests are parameterised by the server kind, so that every
// case runs against Apache and against lighttpd alike.

#include "providers/webdav/dav_server.hpp"

#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/webdav.hpp>

#include <gtest/gtest.h>

#include <map>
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

/// Settings of one origin with Basic credentials.
inline provider::WebDavOrigin site(const std::string& origin, const std::string& user,
                                   const std::string& password) {
  provider::WebDavOrigin s;
  s.origin = origin;
  s.username = user;
  s.password = password;
  return s;
}

/// The server of `kind`, started on first use and stopped at exit.
inline DavServer& sharedServer(DavKind kind) {
  static std::map<DavKind, std::unique_ptr<DavServer>> servers;
  auto& server = servers[kind];
  if (!server) server = std::make_unique<DavServer>(kind);
  return *server;
}

/// Prints the parameter by name in test output.
inline void PrintTo(DavKind kind, std::ostream* os) {
  *os << nameOf(kind);
}

/// Names the parameter in test names: ".../Apache", ".../Lighttpd".
struct DavKindName {
  std::string operator()(const ::testing::TestParamInfo<DavKind>& info) const {
    return nameOf(info.param);
  }
};

class WebDavTest : public ::testing::TestWithParam<DavKind> {
protected:
  void SetUp() override {
    server_ = &sharedServer(GetParam());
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
  /// The test's folder name on another share ("ro", "small"...), made there.
  std::string on(const std::string& otherShare) const {
    const std::string folder = otherShare + "/" + folder_.substr(4);
    server_->makeFolder(folder);
    return folder;
  }

  DavServer* server_ = nullptr;
  std::string folder_;
  vfs::StorageSystemReference storage_;
  opc::VirtualFileSystemOps ops_{storage_};
};

} // namespace opcfs_test

/// Runs the parameterised suite `suite` against both servers.
#define OPCFS_ON_BOTH_SERVERS(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      Servers, suite,                                                                              \
      ::testing::Values(opcfs_test::DavKind::Apache, opcfs_test::DavKind::Lighttpd),               \
      opcfs_test::DavKindName())
