// SPDX-License-Identifier: Apache-2.0
// Settings of the safe save.

#include <opc/commit_options.hpp>

#include <utility>

namespace opc {

// expectedVersion_ and backupCreatedFcn_ are left to their default construction: an empty version
// stands for none, and an empty function has to be tested before it is called.
CommitOptions::CommitOptions()
    : backupExtension_(u".bak"), removeBackup_(true), followLinks_(true) {}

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

bool CommitOptions::followLinks() const {
  return followLinks_;
}

void CommitOptions::followLinks(bool follow) {
  followLinks_ = follow;
}

std::string CommitOptions::expectedVersion() const {
  return expectedVersion_;
}

void CommitOptions::expectedVersion(std::string version) {
  expectedVersion_ = std::move(version);
}

std::function<void(const std::u16string&)> CommitOptions::backupCreatedFcn() const {
  return backupCreatedFcn_;
}

void CommitOptions::backupCreatedFcn(std::function<void(const std::u16string&)> callback) {
  // The swap leaves the previous callback in the parameter, which destroys it on return. Passing
  // an empty function therefore removes the callback.
  backupCreatedFcn_.swap(callback);
}

} // namespace opc
