// SPDX-License-Identifier: Apache-2.0
#include <opc/path.hpp>

#include "platform/filesystem/filesystem.hpp"

namespace opc::detail {

namespace native = qel::filesystem::detail;

namespace {

// An empty path never reaches make_native_form.
std::u16string nativeForm(const std::u16string& path) {
  return path.empty() ? path : native::make_native_form(path, true);
}

} // namespace

// The native form is already generic ("/"-separated, normalised), so one
// check-first pass does: a normal path costs one scan and one copy.
std::u16string normalizePath(const std::u16string& path) {
  return nativeForm(path);
}

std::u16string getParentPath(const std::u16string& path) {
  return native::make_generic_form(nativeForm(native::extract_parent_path(nativeForm(path))));
}

std::u16string getFilename(const std::u16string& path) {
  return native::extract_filename(nativeForm(path));
}

std::u16string getExtension(const std::u16string& path) {
  return native::extract_extension(nativeForm(path));
}

std::string makeNativePath(const std::u16string& path) {
  return native::make_access_form(native::to_filesystem(nativeForm(path)));
}

} // namespace opc::detail
