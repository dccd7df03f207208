// SPDX-License-Identifier: Apache-2.0
#pragma once

// Base (src/base, linked into every library of the project): the storage
// layer's error texts and errno table, for the layer and for the remote
// providers' libraries.

#include <zorvan/storage/vfs.hpp>

namespace zorvan::storage::vfs::detail {

/// The text of a save refused because its target is no longer the version
/// the caller read (Changed, ESTALE), on every back-end.
inline constexpr char kChangedSinceReadText[] = "The file changed since it was read";

/// The default text of `code`; out-of-range values get a text of their own.
const char* defaultMessage(ErrorCode code) noexcept;

/// The storage error code whose meaning matches `err` (an errno value): the
/// one table from errno values to storage codes, native failures included.
ErrorCode storageCodeOfErrno(int err) noexcept;

} // namespace zorvan::storage::vfs::detail
