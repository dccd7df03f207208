// SPDX-License-Identifier: Apache-2.0
// Saving a package onto a WebDAV share: register the WebDAV provider in a
// storage system, then use the virtual back-end for "http"/"https" IRIs as
// for any other path, the safe save included. Links opcfs::webdav.
//
//   webdav_save https://files.example.org/team/   (a folder IRI ending in "/")
//
// The share may also come from OPCFS_EXAMPLE_WEBDAV_SHARE, credentials from
// OPCFS_EXAMPLE_WEBDAV_USER and OPCFS_EXAMPLE_WEBDAV_PASSWORD. Without a
// share the example only says so and succeeds, so that it can run as a test
// anywhere.

#include <opc/opcfs.hpp>
#include <zorvan/storage/webdav.hpp>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// "scheme://host[:port]" of a share's IRI.
std::string originOf(const std::string& share) {
  const std::size_t authority = share.find("://");
  if (authority == std::string::npos) return share;
  return share.substr(0, share.find('/', authority + 3));
}

std::string readAll(opc::FileSystemOps& fs, const std::u16string& path) {
  auto in = fs.createInputStream(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
  const std::string share = argc > 1 ? argv[1] : fromEnvironment("OPCFS_EXAMPLE_WEBDAV_SHARE");
  if (share.empty()) {
    std::cout
        << "webdav_save: no share given (argument or OPCFS_EXAMPLE_WEBDAV_SHARE); nothing to do\n";
    return 0;
  }
  try {
    //! [register]
    zorvan::storage::vfs::StorageSystemReference storage;
    zorvan::storage::provider::WebDavSettings settings;
    zorvan::storage::provider::WebDavOrigin server;
    server.origin = originOf(share); // credentials go to this origin only
    server.username = fromEnvironment("OPCFS_EXAMPLE_WEBDAV_USER");
    server.password = fromEnvironment("OPCFS_EXAMPLE_WEBDAV_PASSWORD"); // never logged
    settings.origins.push_back(server);
    zorvan::storage::provider::registerWebDav(storage, settings); // "http", "https"
    opc::FileSystemOpsSelector selector{storage};
    //! [register]

    //! [save]
    const std::u16string folder = opc::toString(share, false);
    opc::FileSystemOps& remote = selector.getForPath(folder);
    const std::u16string package = remote.appendPath(folder, u"opcfs-example.docx");
    opc::CommitOptions options;
    options.removeBackup(false); // keep "opcfs-example.docx.bak" on the share
    opc::CommitFile save(remote, package, options);
    save.stream() << "version 2";
    save.commit(); // a refused upload fails it with the server's reason
    //! [save]

    const std::string stored = readAll(remote, package);
    std::cout << "saved " << opc::toUDEString(package) << ": \"" << stored << "\"\n";
    return stored == "version 2" ? 0 : 1;
  } catch (const opc::Exception& e) {
    std::cerr << "webdav_save: " << e.what() << " (code " << e.code().value() << ")\n";
    return 1;
  }
}
