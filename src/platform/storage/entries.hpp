// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal helpers of the storage layer's files and folders.

#include <zorvan/storage/vfs.hpp>

#include <string>
#include <vector>

namespace zorvan::storage::vfs::detail {

/// Appends the printed IRIs of the files of `folder` (with `recursive`, of
/// every file below it) to `files`, in listing order: what walking
/// listAll(u"") or listAllRecursive(u"") and taking the toString() of each
/// file's getIRI() gives, without an entry object for each. Throws as they
/// do; `files` is untouched then.
void appendFileIris(const Folder& folder, bool recursive, std::vector<std::u16string>& files);

} // namespace zorvan::storage::vfs::detail
