// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Helpers on native paths. The normalised (generic) form separates with "/",
/// collapses repeated separators, drops "." components and a trailing
/// separator (but keeps the root "/"), and keeps ".." components as they are.

#include <opc/opcfs_export.hpp>

#include <string>

namespace opc::detail {

/// The normalised form of `path`; an empty path stays empty.
OPCFS_EXPORT std::u16string normalizePath(const std::u16string& path);
/// The normalised parent of `path`; empty when there is none.
OPCFS_EXPORT std::u16string getParentPath(const std::u16string& path);
/// The last component of `path`.
OPCFS_EXPORT std::u16string getFilename(const std::u16string& path);
/// What follows the last "." of the last component (without the dot); empty
/// when the component has no dot or ends in one.
OPCFS_EXPORT std::u16string getExtension(const std::u16string& path);
/// The bytes that name `path` to the operating system (UTF-8; U+DC80..U+DCFF
/// stand for the undecodable bytes 0x80..0xFF). Throws the native layer's
/// conversion failure for U+0000 or an unpaired surrogate.
OPCFS_EXPORT std::string makeNativePath(const std::u16string& path);

} // namespace opc::detail
