// SPDX-License-Identifier: Apache-2.0
// The baseline of start-up: a C++ program that links libstdc++ and uses it.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? argv[0] : "";
  std::cout << (name.empty() ? "?" : "") << std::flush;
  return 0;
}
