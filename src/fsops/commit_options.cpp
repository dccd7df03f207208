// SPDX-License-Identifier: Apache-2.0
// Settings of the safe save.

#include <opc/commit_options.hpp>

#include <utility>

namespace opc {

// Holds the settings of a save behind getter and setter pairs; a new object has the extension
// .bak, backup removal on and an empty callback.
CommitOptions::CommitOptions() : backupExtension_(u".bak"), removeBackup_(true) {}

std::u16string CommitOptions::backupExtension() const {
  return backupExtension_;
}

void CommitOptions::backupExtension(const std::u16string& extension) {
  backupExtension_ = extension;
}

bool CommitOptions::removeBackup() const {
  return removeBackup_;
}

void CommitOptions::removeBackup(bool remove) {
  removeBackup_ = remove;
}

std::function<void(const std::u16string&)> CommitOptions::backupCreatedFcn() const {
  return backupCreatedFcn_;
}

void CommitOptions::backupCreatedFcn(std::function<void(const std::u16string&)> callback) {
  // Swapping moves the by-value argument in without a second copy; the old callback is destroyed
  // with the parameter.
  backupCreatedFcn_.swap(callback);
}

} // namespace opc
