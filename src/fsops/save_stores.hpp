// SPDX-License-Identifier: Apache-2.0
#pragma once

// The save capability of each of the library's own stores, each in its own
// folder; put together by the composition (fsops/composition.cpp). Internal.

#include "fsops/safe_save.hpp"

#include <zorvan/storage/vfs.hpp>

#include <memory>
#include <string>

namespace opc::detail {

/// The native file system's (src/local).
std::unique_ptr<SafeSaveSupport> makeLocalSafeSave();
/// A storage system's, through the provider of each IRI's scheme (src/virtual).
std::unique_ptr<SafeSaveSupport>
makeVirtualSafeSave(zorvan::storage::vfs::StorageSystemReference storage);
/// `sourceKind` for a native path. Never throws.
SourceKind nativeSourceKind(const std::u16string& path) noexcept;
/// A private local file in the temporary folder (src/local).
std::unique_ptr<ScratchFile> makeLocalScratchFile();
/// The process's umask, read without changing it (src/local).
std::uint32_t nativeUmask();

} // namespace opc::detail
