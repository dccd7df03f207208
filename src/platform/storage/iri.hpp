// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal helpers of the storage layer's IRI handling.

#include "platform/storage/iri_syntax.hpp"

#include <zorvan/storage/vfs.hpp>

#include <string>

namespace zorvan::storage::vfs::detail {

/// Adds `scheme` (lower case) to the schemes known to the process. "file" is always known.
void addKnownScheme(const std::u16string& scheme);
bool isKnownScheme(const std::u16string& scheme);

/// UTF-8 to UTF-16; a byte that is not part of valid UTF-8 becomes U+DC80..U+DCFF,
/// the native layer's convention, so nothing is lost.
std::u16string decodeUtf8Lossless(const std::string& bytes);

} // namespace zorvan::storage::vfs::detail
