// SPDX-License-Identifier: Apache-2.0
// Builds against the installed core and S3 provider only: registering the
// provider makes "s3" IRIs, which the selector hands to the virtual
// back-end, reach it. The endpoint is the discard port of the loopback
// address, where nothing listens, so the call fails quickly with the
// provider's I/O failure, never with "no provider for this scheme", and
// no request leaves the machine.
#include <opc/opcfs.hpp>
#include <zorvan/storage/s3.hpp>

#include <cerrno>
#include <iostream>

int main() {
  zorvan::storage::vfs::StorageSystemReference storage;
  opc::FileSystemOpsSelector selector{storage};
  const std::u16string package = u"s3://consumer-bucket/reports/report.docx";
  opc::FileSystemOps& ops = selector.getForPath(package);
  if (&ops != &selector.getVirtual()) {
    std::cerr << "an s3 IRI did not go to the virtual back-end\n";
    return 1;
  }
  boost::system::error_code ec;
  ops.exists(package, ec);
  if (ec.value() != EAFNOSUPPORT) {
    std::cerr << "s3 served without the provider: " << ec.message() << "\n";
    return 1;
  }

  zorvan::storage::provider::S3Settings settings;
  settings.endpoint = "http://127.0.0.1:9";
  settings.accessKey = "consumer";
  settings.secretKey = "consumer-secret";
  settings.connectTimeoutMs = 2000;
  settings.requestTimeoutMs = 5000;
  zorvan::storage::provider::registerS3(storage, settings);
  ops.exists(package, ec);
  if (ec.value() != EIO) {
    std::cerr << "the S3 provider did not serve s3: " << ec.message() << "\n";
    return 1;
  }
  std::cout << "consumer-s3 " << OPCFS_VERSION_STRING << ": s3 served (" << ec.message() << ")\n";
  return 0;
}
