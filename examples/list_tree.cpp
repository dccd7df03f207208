// SPDX-License-Identifier: Apache-2.0
// Listing the files of a folder, with and without its sub-folders.
//
// getFiles appends full, normalised paths of regular files and symbolic links;
// folders are walked (with `recursive`) but never listed themselves, and a
// link to a folder is listed without being followed.

#include <opc/opcfs.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The listing's order is the file system's; compare as sorted paths relative
// to the listed folder.
std::vector<std::string> relativeSorted(const std::vector<std::u16string>& files,
                                        const std::u16string& folder) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& file : files) {
    names.push_back(opc::toUDEString(file.substr(folder.size() + 1)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool check(bool condition, const char* what) {
  std::cout << (condition ? "ok:   " : "FAIL: ") << what << "\n";
  return condition;
}

bool expect(const char* what, const std::vector<std::string>& got,
            const std::vector<std::string>& want) {
  std::cout << what << ":\n";
  for (const auto& name : got)
    std::cout << "  " << name << "\n";
  if (got == want) return true;
  std::cerr << "unexpected listing for " << what << "\n";
  return false;
}

} // namespace

int main() {
  try {
    opc::util::TempdirGuard scratch;
    opc::LocalFileSystemOps fs;
    const std::u16string root = fs.appendPath(scratch.getDirectoryName(), u"tree");

    // tree/ a.txt b.bin docs/ readme.md docs/img/ logo.svg, and a link to docs/
    fs.createFolders(fs.appendPath(root, u"docs/img"));
    for (const char16_t* file : {u"a.txt", u"b.bin", u"docs/readme.md", u"docs/img/logo.svg"}) {
      *fs.createOutputStream(fs.appendPath(root, file), std::ios_base::binary) << "x";
    }
    fs.createSymlink(u"docs", fs.appendPath(root, u"docs-link"));

    std::vector<std::u16string> top;
    fs.getFiles(root, top, false);

    std::vector<std::u16string> all;
    fs.getFiles(root, all, true);

    bool ok = expect("top level", relativeSorted(top, root), {"a.txt", "b.bin", "docs-link"});
    ok = expect("whole tree", relativeSorted(all, root),
                {"a.txt", "b.bin", "docs-link", "docs/img/logo.svg", "docs/readme.md"}) &&
         ok;

    // getFiles appends: what the vector held before stays in front.
    std::vector<std::u16string> both = {u"/already/there"};
    fs.getFiles(fs.appendPath(root, u"docs"), both, false);
    ok = check(both.size() == 2 && both[0] == u"/already/there" &&
                   both[1] == fs.appendPath(root, u"docs/readme.md"),
               "earlier entries stay in front") &&
         ok;

    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
}
