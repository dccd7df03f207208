// SPDX-License-Identifier: Apache-2.0
// Builds against the installed core and WebDAV provider only: registering
// the provider makes "http" IRIs reach it. Nothing listens on the discard
// port of the loopback address, so the call fails with the provider's own
// error, never with "no provider for this scheme".
#include <opc/opcfs.hpp>
#include <zorvan/storage/webdav.hpp>

#include <cerrno>
#include <iostream>

int main() {
  zorvan::storage::vfs::StorageSystemReference storage;
  opc::VirtualFileSystemOps share(storage);
  boost::system::error_code ec;
  share.exists(u"http://127.0.0.1:9/share/report.docx", ec);
  if (ec.value() != EAFNOSUPPORT) {
    std::cerr << "http served without the provider: " << ec.message() << "\n";
    return 1;
  }

  zorvan::storage::provider::WebDavSettings settings;
  settings.connectTimeoutMs = 2000;
  zorvan::storage::provider::registerWebDav(storage, settings);
  share.exists(u"http://127.0.0.1:9/share/report.docx", ec);
  if (!ec || ec.value() == EAFNOSUPPORT) {
    std::cerr << "the WebDAV provider did not serve http: " << ec.message() << "\n";
    return 1;
  }
  std::cout << "consumer-webdav " << OPCFS_VERSION_STRING << ": http served (" << ec.message()
            << ")\n";
  return 0;
}
