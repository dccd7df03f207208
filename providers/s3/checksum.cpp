// SPDX-License-Identifier: Apache-2.0
// Upload checksums of the S3 provider over OpenSSL's EVP interface.

#include "s3/checksum.hpp"

#include <openssl/evp.h>

#include <memory>
#include <new>

namespace zorvan::storage::s3 {

namespace {

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

Md5 md5Of(const char* data, std::size_t size) {
  const std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  Md5 digest{};
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), size == 0 ? "" : data, size) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
    throw std::bad_alloc(); // the digest fails only without memory
  return digest;
}

std::string contentMd5Header(const Md5& digest) {
  // Base64 of 16 bytes: 24 characters and the NUL EVP_EncodeBlock writes.
  unsigned char text[25] = {};
  const int n = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  return "Content-MD5: " +
         std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

bool etagContradicts(const std::string& etag, const Md5& digest) {
  if (etag.size() != 2 * digest.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = hexDigit(etag[2 * i]), lo = hexDigit(etag[2 * i + 1]);
    if (hi < 0 || lo < 0) return false; // not an MD5: nothing to compare
    if (static_cast<unsigned>(hi * 16 + lo) != digest[i]) return true;
  }
  return false;
}

} // namespace zorvan::storage::s3
