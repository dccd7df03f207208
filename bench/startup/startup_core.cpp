// SPDX-License-Identifier: Apache-2.0
// Start-up of a program that links the core library and calls into it once.
#include <opc/text.hpp>

#include <iostream>
#include <string>

int main() {
  const std::u16string lower = opc::toLowerASCIIString(u"OPC");
  std::cout << (lower == u"opc" ? "" : "?") << std::flush;
  return lower == u"opc" ? 0 : 1;
}
