// SPDX-License-Identifier: Apache-2.0
// The library's main job: saving new content over an existing package
// safely, with a backup of the old file, and what happens when a save fails.

#include <opc/opcfs.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string show(const std::u16string& text) {
  return opc::toUDEString(text);
}

std::string readAll(opc::FileSystemOps& ops, const std::u16string& path) {
  auto in = ops.createInputStream(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
}

std::string octal(opc::Perms::Perms_tag perms) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms) & 0777u);
  return text;
}

} // namespace

int main() {
  try {
    // A scratch folder that disappears with its guard.
    opc::util::TempdirGuard scratch;
    const std::u16string folder = scratch.getDirectoryName();

    // The selector hands out the right back-end for native paths and IRIs.
    opc::FileSystemOpsSelector selector{zorvan::storage::vfs::StorageSystemReference()};
    opc::FileSystemOps& local = selector.getForPath(folder);

    const std::u16string package = local.appendPath(folder, u"report.docx");
    {
      opc::CommitFile first(local, package);
      first.stream() << "version 1";
      first.commit();
    }
    local.setPermissions(package, static_cast<opc::Perms::Perms_tag>(0640));

    // 1. Save with a backup kept: the new content goes straight into a
    //    private pending file beside the package; commit() checks every
    //    write of the stream and only then replaces the package.
    //! [save with backup]
    opc::CommitOptions options;
    options.removeBackup(false);
    std::u16string backup;
    options.backupCreatedFcn([&](const std::u16string& name) { backup = name; });
    opc::CommitFile save(local, package, options);
    save.stream() << "version 2";
    save.commit(); // throws opc::Exception; the package is untouched then
    //! [save with backup]

    std::cout << "saved " << show(package) << ": \"" << readAll(local, package) << "\", mode "
              << octal(local.getPermissions(package)) << " (carried over)\n";
    std::cout << "backup " << show(backup) << ": \"" << readAll(local, backup) << "\"\n";
    const bool saved =
        readAll(local, package) == "version 2" && readAll(local, backup) == "version 1";

    // 2. The same save through a "file" IRI, chosen by the selector, from a
    //    file the application already has.
    const std::u16string iri = selector.getVirtual().normalizePath(package);
    opc::FileSystemOps& virtualOps = selector.getForPath(iri);
    const std::u16string edited = local.appendPath(folder, u"report.docx.new");
    {
      opc::CommitFile draft(local, edited);
      draft.stream() << "version 3";
      draft.commit();
    }
    virtualOps.replaceFileWithBackup(iri, local, edited, opc::CommitOptions());
    std::cout << "saved " << show(iri) << ": \"" << readAll(virtualOps, iri) << "\"\n";
    const bool savedFromFile = readAll(virtualOps, iri) == "version 3";

    // 3. A save that fails leaves the package as it was and says why.
    const std::u16string missing = local.appendPath(folder, u"no-such-source");
    //! [two flavours]
    boost::system::error_code ec;
    local.replaceFileWithBackup(package, local, missing, opc::CommitOptions(), ec);
    std::cout << "failed save: code " << ec.value() << " (" << ec.message() << "), package still \""
              << readAll(local, package) << "\"\n";
    try {
      opc::CommitFile nowhere(local, local.appendPath(missing, u"report.docx"));
      nowhere.stream() << "version 4";
      nowhere.commit();
    } catch (const opc::Exception& e) {
      std::cout << "as an exception: " << e.what() << "\n";
    }
    //! [two flavours]
    const bool keptOldPackage = readAll(local, package) == "version 3";
    return saved && savedFromFile && keptOldPackage && ec.failed() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
}
