// SPDX-License-Identifier: Apache-2.0
// Temporary files and folders that remove themselves, and how to keep one.
//
// A guard creates its entry at once and removes it when it goes out of scope,
// a folder with everything in it. release() hands the entry over to the
// caller for good. Guards move, so one can be returned from a function.

#include <opc/opcfs.hpp>

#include <iostream>
#include <string>
#include <utility>

namespace {

bool check(bool condition, const char* what) {
  std::cout << (condition ? "ok:   " : "FAIL: ") << what << "\n";
  return condition;
}

// A work folder made by a helper and owned by the caller from then on.
opc::util::TempdirGuard makeWorkFolder(opc::FileSystemOps& fs, const std::u16string& parent) {
  opc::util::TempdirGuard guard(parent, u"work-", u".d");
  *fs.createOutputStream(fs.appendPath(guard.getDirectoryName(), u"log.txt"), std::ios_base::binary)
      << "started\n";
  return guard;
}

} // namespace

int main() {
  try {
    opc::LocalFileSystemOps fs;
    bool ok = true;
    std::u16string scratchName;
    std::u16string kept;
    {
      // Everything below lives in one scratch folder in the temporary folder.
      opc::util::TempdirGuard scratch;
      scratchName = scratch.getDirectoryName();
      std::cout << "scratch folder " << opc::toUDEString(scratchName) << " in "
                << opc::toUDEString(opc::util::getTempDir()) << "\n";
      ok &= check(fs.isFolder(scratchName), "the scratch folder exists");

      // A name only: nothing is created.
      const std::u16string name = opc::util::getTempName(scratchName, u"draft-", u".xml");
      ok &= check(!fs.exists(name), "getTempName creates nothing");

      std::u16string dropped;
      {
        opc::util::TempfileGuard file(scratchName, u"upload-", u".part");
        dropped = file.getFileName();
        ok &= check(fs.isFile(dropped), "the temporary file exists while guarded");
        ok &= check(fs.getSizeInBytes(dropped) == 0, "it starts empty");
      }
      ok &= check(!fs.exists(dropped), "the file is gone with its guard");

      {
        opc::util::TempfileGuard file(scratchName, u"result-", u".bin");
        kept = file.getFileName();
        file.release();
      }
      ok &= check(fs.isFile(kept), "a released file stays");

      std::u16string work;
      {
        opc::util::TempdirGuard guard = makeWorkFolder(fs, scratchName);
        work = guard.getDirectoryName();
        ok &= check(fs.isFile(fs.appendPath(work, u"log.txt")),
                    "a moved guard still owns its folder");
      }
      ok &= check(!fs.exists(work), "the work folder is gone with its content");
    }
    // The released file was inside the scratch folder, which took it along.
    ok &= check(!fs.exists(scratchName), "the scratch folder is gone with everything in it");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
}
