// SPDX-License-Identifier: Apache-2.0
// The contracts on the WebDAV provider, against Apache with mod_dav_fs and
// against lighttpd, each on a free loopback port with a fresh folder per test.

#include "contracts/provider_contract.hpp"
#include "contracts/save_contract.hpp"
#include "providers/webdav/webdav_fixture.hpp"

#include <random>

namespace opcfs_contract {

namespace {

using opcfs_test::DavKind;

class WebDavBackEnd : public ProviderBackEnd {
public:
  explicit WebDavBackEnd(DavKind kind) : server_(opcfs_test::sharedServer(kind)) {
    std::random_device rd;
    folder_ = "dav/c" + std::to_string(rd());
    server_.makeFolder(folder_);
    zorvan::storage::provider::WebDavSettings s;
    s.connectTimeoutMs = 5000;
    s.stallTimeoutMs = 10000;
    zorvan::storage::provider::registerWebDav(storage_, s);
  }
  vfs::StorageSystemReference storage() const override { return storage_; }
  vfs::AbsoluteIRI root() const override { return vfs::AbsoluteIRI(server_.iri(folder_)); }
  /// The URL of `name` in the test's folder, for another client.
  std::string url(const std::string& name) const { return server_.url(folder_ + "/" + name); }
  ProviderCapabilities capabilities() const override {
    // Without dead properties the server holds neither a time nor the flag.
    ProviderCapabilities c;
    c.keepsTimes = server_.keepsDeadProperties();
    c.writableFlag = server_.keepsDeadProperties();
    // lighttpd answers PROPFIND on a file's name with a final "/" by 403,
    // which the provider reports instead of "Folder not found".
    if (server_.kind() == DavKind::Lighttpd) c.knownDeviations["list a file"] = vfs::AccessDenied;
    // A collection's size is answered (as the others refuse it).
    c.knownDeviations["size of a folder"] = -1;
    return c;
  }

private:
  opcfs_test::DavServer& server_;
  std::string folder_;
  vfs::StorageSystemReference storage_;
};

class WebDavSaveBackEnd : public SaveBackEnd {
public:
  explicit WebDavSaveBackEnd(DavKind kind) : share_(kind) {}
  opc::FileSystemOps& ops() override { return ops_; }
  std::u16string folder() const override { return share_.root().toString(); }
  SaveCapabilities capabilities() const override {
    SaveCapabilities c = overStorage();
    c.keepsTimes = share_.capabilities().keepsTimes;
    c.writableFlag = share_.capabilities().writableFlag;
    return c;
  }
  bool writeAsAnotherClient(const std::string& name, const std::string& content) override {
    return curlPut(share_.url(name), content);
  }

private:
  WebDavBackEnd share_;
  opc::VirtualFileSystemOps ops_{share_.storage()};
};

ProviderParam webDav(DavKind kind) {
  return {opcfs_test::nameOf(kind), [kind] { return std::make_unique<WebDavBackEnd>(kind); }};
}

} // namespace

INSTANTIATE_TEST_SUITE_P(WebDav, ProviderContract,
                         ::testing::Values(webDav(DavKind::Apache), webDav(DavKind::Lighttpd)),
                         ProviderParamName());

INSTANTIATE_TEST_SUITE_P(
    WebDav, SaveContract,
    ::testing::Combine(
        ::testing::Values(
            SaveBackEndParam{"Apache",
                             [] { return std::make_unique<WebDavSaveBackEnd>(DavKind::Apache); }},
            SaveBackEndParam{
                "Lighttpd", [] { return std::make_unique<WebDavSaveBackEnd>(DavKind::Lighttpd); }}),
        ::testing::ValuesIn(allSavers())),
    SaveParamName());

} // namespace opcfs_contract
