// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers shared by the virtual back-end's sources. Internal: not exported.

#include "platform/filesystem/filesystem.hpp"

#include <string>

namespace opc::virtual_backend {

/// The scheme of native paths turned into IRIs, and the only one mapped back.
inline constexpr char16_t kFileScheme[] = u"file";

/// The native path object of `path`: empty stays empty, anything else in
/// native form.
inline qel::filesystem::basic_path nativePath(const std::u16string& path) {
  if (path.empty()) return qel::filesystem::basic_path();
  return qel::filesystem::basic_path(qel::filesystem::detail::make_native_form(path, true));
}

} // namespace opc::virtual_backend
