// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the tests of the library's saves share: options that keep the
// backup, a caller's class derived from the native back-end, and a fixture
// with every route of the library's own back-ends over one storage system.

#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <memory>
#include <string>
#include <vector>

namespace opcfs_test {

/// Commit options that keep the backup; each backup name the save reports
/// is added to `reported` when one is given.
inline opc::CommitOptions keepBackup(std::vector<std::u16string>* reported = nullptr) {
  opc::CommitOptions options;
  options.removeBackup(false);
  if (reported)
    options.backupCreatedFcn([reported](const std::u16string& name) { reported->push_back(name); });
  return options;
}

/// What a save left for its caller: the exception's text (empty on
/// success) and its code.
struct SaveOutcome {
  std::string what;
  boost::system::error_code code;
};

/// replaceFileWithBackup of `source` (in `sourceOps`) over `target` (in
/// `ops`), its exception caught into the outcome.
inline SaveOutcome saveWithBackup(opc::FileSystemOps& ops, const std::u16string& target,
                                  opc::FileSystemOps& sourceOps, const std::u16string& source,
                                  const opc::CommitOptions& options = opc::CommitOptions()) {
  try {
    ops.replaceFileWithBackup(target, sourceOps, source, options);
    return {};
  } catch (const opc::Exception& e) {
    return {e.what(), e.code()};
  }
}

/// A caller's class derived from the native back-end that overrides
/// nothing: it must save as the native back-end does.
class DerivedOps : public opc::LocalFileSystemOps {};

/// A fresh folder and the library's own back-ends: native paths (local_), a
/// derived class (derived_), and through virtual_ both "file" IRIs and the
/// folder kShare of a scripted provider without pending files (share_).
class SaveRoutesTest : public TempDirTest {
protected:
  static constexpr const char* kShare = "share://host/docs";

  void SetUp() override {
    TempDirTest::SetUp();
    storage_.registerProvider(u"share", share_);
    share_->addFolder(u16(kShare));
  }

  zorvan::storage::vfs::StorageSystemReference storage_;
  std::shared_ptr<ScriptedProvider> share_ = std::make_shared<ScriptedProvider>();
  opc::LocalFileSystemOps local_;
  DerivedOps derived_;
  opc::VirtualFileSystemOps virtual_{storage_};
};

} // namespace opcfs_test
