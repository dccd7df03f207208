// SPDX-License-Identifier: Apache-2.0
// The version of a "file" IRI through the storage layer: the native file's
// own tag, links followed, and the storage codes for what has none.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace vfs = zorvan::storage::vfs;
using opcfs_test::TempDirTest;

// Compares the version a storage file reports with the one the native file_version gives, and
// checks which error code comes when there is none. Both helpers name entries of the temporary
// folder; failureOf calls versionOf and turns its exception into a code.
class FileIriVersion : public TempDirTest {
protected:
  std::string versionOf(const std::string& name) const {
    return vfs::File(vfs::toAbsoluteIRI(u"file", upath(name)), storage_).getVersion();
  }
  vfs::ErrorCode failureOf(const std::string& name) const {
    try {
      versionOf(name);
    } catch (const vfs::Exception& e) {
      return e.getErrorCode();
    }
    // No exception came if this is reached. IOError is a code that neither caller expects, so
    // their comparison fails as well.
    ADD_FAILURE() << name << " has a version";
    return vfs::IOError;
  }
  vfs::StorageSystemReference storage_;
};

TEST_F(FileIriVersion, IsTheNativeFilesTagAndMovesWithARewrite) {
  writeFile("doc", "old");
  const std::string before = versionOf("doc");
  EXPECT_EQ(before, qel::filesystem::file_version(upath("doc")));
  std::filesystem::create_symlink("doc", path("link"));
  EXPECT_EQ(versionOf("link"), before);
  // Both texts have three bytes, so size cannot tell them apart; the rename puts a different file
  // under the same name.
  writeFile("doc.new", "new");
  std::filesystem::rename(path("doc.new"), path("doc"));
  EXPECT_NE(versionOf("doc"), before);
}

TEST_F(FileIriVersion, NothingThereIsNotFoundAFolderNotSupported) {
  std::filesystem::create_directory(path("folder"));
  EXPECT_EQ(failureOf("missing"), vfs::NotFound);
  EXPECT_EQ(failureOf("folder"), vfs::NotSupported);
}

} // namespace
