// SPDX-License-Identifier: Apache-2.0
// Builds against the installed package only: the umbrella header, the storage
// layer header and the shared library.
#include <opc/opcfs.hpp>
#include <zorvan/storage/vfs.hpp>

#include <cstdio>
#include <iostream>

int main() {
  opc::util::TempdirGuard dir;
  const std::u16string folder = dir.getDirectoryName();
  opc::FileSystemOpsSelector selector{zorvan::storage::vfs::StorageSystemReference()};
  opc::FileSystemOps& local = selector.getPhysical();

  const std::u16string source = local.appendPath(folder, u"new.bin");
  const std::u16string target = local.appendPath(folder, u"package.bin");
  *local.createOutputStream(source, std::ios_base::binary) << "new content";
  *local.createOutputStream(target, std::ios_base::binary) << "old content";

  local.replaceFileWithBackup(target, local, source, opc::CommitOptions());

  // An exception thrown inside the library is caught here by its own type.
  try {
    local.getSizeInBytes(local.appendPath(folder, u"missing"));
    std::cerr << "no exception\n";
    return 1;
  } catch (const opc::Exception& e) {
    if (e.code().value() != 2) return 1;
  }
  try {
    selector.getVirtual().getFilename(u"not an iri");
  } catch (const zorvan::storage::vfs::InvalidIRIException&) {
  } catch (const std::exception& e) {
    std::cerr << "unexpected exception type: " << e.what() << "\n";
    return 1;
  }

  std::string content;
  std::getline(*local.createInputStream(target, std::ios_base::binary), content);
  std::cout << "consumer " << OPCFS_VERSION_STRING << ": " << content << "\n";
  return content == "new content" ? 0 : 1;
}
