// SPDX-License-Identifier: Apache-2.0
// The path helpers: normalising is idempotent, and parents come out
// normalised; the native form fails only as documented.

#include "fuzz_support.hpp"

#include <opc/path.hpp>

#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string path = opcfs_fuzz::toU16(data, size);
  const std::u16string normal = opc::detail::normalizePath(path);
  if (opc::detail::normalizePath(normal) != normal) std::abort();
  const std::u16string parent = opc::detail::getParentPath(path);
  if (opc::detail::normalizePath(parent) != parent) std::abort();
  (void)opc::detail::getFilename(path);
  (void)opc::detail::getExtension(path);
  try {
    (void)opc::detail::makeNativePath(path);
  } catch (const std::exception&) {
    // The native layer's conversion failure (U+0000, an unpaired surrogate).
  }
  return 0;
}
