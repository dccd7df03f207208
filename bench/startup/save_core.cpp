// SPDX-License-Identifier: Apache-2.0
// One commit in a process of its own, linking only the core library:
//   save_core SOURCE TARGET
#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  opc::LocalFileSystemOps local;
  boost::system::error_code ec;
  local.replaceFileWithBackup(opc::toString(argv[2], true), local, opc::toString(argv[1], true),
                              opc::CommitOptions(), ec);
  if (ec) std::cerr << "save_core: " << ec.message() << "\n";
  return ec ? 1 : 0;
}
