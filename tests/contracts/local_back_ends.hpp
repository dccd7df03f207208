// SPDX-License-Identifier: Apache-2.0
#pragma once

// Back-ends of the contracts that need no server: a fresh native folder,
// served by the "file" provider or saved into by native path and by "file"
// IRI, and the scripted in-memory provider.

#include "contracts/provider_contract.hpp"
#include "contracts/save_contract.hpp"
#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace opcfs_contract {

/// A fresh folder below the temporary folder, removed with the object.
class NativeFolder {
public:
  NativeFolder() : path_(opcfs_test::makeScratchFolder("opcfs-contract-")) {}
  ~NativeFolder() { opcfs_test::removeScratchFolder(path_); }
  NativeFolder(const NativeFolder&) = delete;
  NativeFolder& operator=(const NativeFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// The folder's native path as UTF-16.
  std::u16string text() const { return opcfs_test::u16(path_.string()); }

private:
  std::filesystem::path path_;
};

/// Saves `content` as `file` from a child process, as an editor does: a new
/// file beside it renamed over it. False when the child failed.
inline bool saveInAnotherProcess(const std::filesystem::path& file, const std::string& content) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const std::string theirs = file.string() + ".theirs";
    std::FILE* out = std::fopen(theirs.c_str(), "wb");
    const bool ok = out != nullptr &&
                    std::fwrite(content.data(), 1, content.size(), out) == content.size() &&
                    std::fclose(out) == 0 && std::rename(theirs.c_str(), file.c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FileProviderBackEnd : public ProviderBackEnd {
public:
  vfs::StorageSystemReference storage() const override { return storage_; }
  vfs::AbsoluteIRI root() const override { return vfs::toAbsoluteIRI(u"file", folder_.text()); }
  ProviderCapabilities capabilities() const override {
    ProviderCapabilities c;
    c.links = true;
    return c;
  }
  void makeLink(const std::string& target, const std::string& name) const override {
    std::filesystem::create_symlink(target, folder_.path() / name);
  }

private:
  NativeFolder folder_;
  vfs::StorageSystemReference storage_;
};

class ScriptedBackEnd : public ProviderBackEnd {
public:
  ScriptedBackEnd() { side_.provider->addFolder(u"test:///root"); }
  vfs::StorageSystemReference storage() const override { return side_.storage; }
  vfs::AbsoluteIRI root() const override { return vfs::AbsoluteIRI(u"test:///root"); }
  ProviderCapabilities capabilities() const override {
    // A provider of the caller's own that knows nothing of versions.
    ProviderCapabilities c;
    c.versions = false;
    return c;
  }

private:
  opcfs_test::ScriptedStorage side_;
};

/// Native paths of a fresh folder.
class NativeSaveBackEnd : public SaveBackEnd {
public:
  opc::FileSystemOps& ops() override { return ops_; }
  std::u16string folder() const override { return folder_.text(); }
  SaveCapabilities capabilities() const override { return SaveCapabilities(); }
  bool writeAsAnotherClient(const std::string& name, const std::string& content) override {
    return saveInAnotherProcess(folder_.path() / name, content);
  }

private:
  NativeFolder folder_;
  opc::LocalFileSystemOps ops_;
};

/// "file" IRIs of a fresh folder.
class FileIriSaveBackEnd : public SaveBackEnd {
public:
  opc::FileSystemOps& ops() override { return ops_; }
  std::u16string folder() const override {
    return vfs::toAbsoluteIRI(u"file", folder_.text()).toString();
  }
  SaveCapabilities capabilities() const override {
    SaveCapabilities c = overStorage();
    c.knownDeviations["target is a folder, with backup"] = EOPNOTSUPP;
    return c;
  }
  bool writeAsAnotherClient(const std::string& name, const std::string& content) override {
    return saveInAnotherProcess(folder_.path() / name, content);
  }

private:
  NativeFolder folder_;
  opc::VirtualFileSystemOps ops_{vfs::StorageSystemReference()};
};

inline SaveBackEndParam nativeSave() {
  return {"Native", [] { return std::make_unique<NativeSaveBackEnd>(); }};
}
inline SaveBackEndParam fileIriSave() {
  return {"FileIri", [] { return std::make_unique<FileIriSaveBackEnd>(); }};
}

inline ProviderParam fileProvider() {
  return {"File", [] { return std::make_unique<FileProviderBackEnd>(); }};
}
inline ProviderParam scriptedProvider() {
  return {"Scripted", [] { return std::make_unique<ScriptedBackEnd>(); }};
}

} // namespace opcfs_contract
