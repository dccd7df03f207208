// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: default texts of storage failures and the one translation of
// native-layer failures into storage exceptions.

#include "base/error_codes.hpp"

#include <zorvan/storage/vfs.hpp>

namespace zorvan::storage::vfs::detail {

/// Called inside a catch handler: rethrows the current exception as a
/// vfs::Exception when it comes from the native layer (its location the
/// IRI of the native path, else `location`); storage and IRI exceptions,
/// std::bad_alloc and anything else pass unchanged.
[[noreturn]] void rethrowAsStorageException(const AbsoluteIRI& location);

} // namespace zorvan::storage::vfs::detail
