// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the storage layer lists in a folder, for the tests that check a
// listed IRI is the one appendPath builds, whichever back-end serves it.

#include <opc/text.hpp>
#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace opcfs_test {

/// The IRIs the storage layer lists in `folder`, files and folders.
inline std::vector<std::u16string>
listedIris(const zorvan::storage::vfs::StorageSystemReference& storage,
           const std::u16string& folder) {
  namespace vfs = zorvan::storage::vfs;
  std::vector<std::u16string> out;
  for (const auto& entry : vfs::Folder(vfs::AbsoluteIRI(folder), storage).listAll(u"")) {
    const auto& item = entry.getFileOrFolder();
    if (const auto* file = boost::get<vfs::File>(&item))
      out.push_back(file->getIRI().toString());
    else
      out.push_back(boost::get<vfs::Folder>(item).getIRI().toString());
  }
  return out;
}

/// `iris` one a line, for a failure message.
inline std::string shownIris(const std::vector<std::u16string>& iris) {
  std::string out;
  for (const auto& iri : iris)
    out += opc::detail::toUTF8String(iri, false) + "\n";
  return out;
}

/// Checks that `folder` lists `file` and `dir` by the very IRIs given
/// (the ones appendPath built).
inline void expectListedAsBuilt(const zorvan::storage::vfs::StorageSystemReference& storage,
                                const std::u16string& folder, const std::u16string& file,
                                const std::u16string& dir) {
  const std::vector<std::u16string> iris = listedIris(storage, folder);
  EXPECT_NE(std::find(iris.begin(), iris.end(), file), iris.end())
      << "the file is listed as appendPath names it; listed:\n"
      << shownIris(iris);
  EXPECT_NE(std::find(iris.begin(), iris.end(), dir), iris.end())
      << "the folder is listed as appendPath names it; listed:\n"
      << shownIris(iris);
}

} // namespace opcfs_test
