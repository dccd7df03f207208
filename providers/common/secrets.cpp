// SPDX-License-Identifier: Apache-2.0
// Secrets of the remote providers: wiped copies, a wiping allocator for
// libcurl, and no TLS key log.

#include "common/secrets.hpp"

#include <malloc.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>

namespace zorvan::storage::secrets {

namespace {

void wipeBlock(void* block) noexcept {
  if (block) explicit_bzero(block, malloc_usable_size(block));
}

// These are libcurl's allocation functions, malloc's by contract.
// NOLINTBEGIN(cppcoreguidelines-no-malloc)
void* wipingMalloc(std::size_t size) {
  return std::malloc(size);
}

void wipingFree(void* block) {
  wipeBlock(block);
  std::free(block);
}

// Never lets the C library move a block itself: the old one would be freed
// with its content.
void* wipingRealloc(void* block, std::size_t size) {
  if (!block) return std::malloc(size);
  const std::size_t held = malloc_usable_size(block);
  if (size != 0 && size <= held) return block;
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, size < held ? size : held);
  wipingFree(block);
  return moved;
}

char* wipingStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

void* wipingCalloc(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}
// NOLINTEND(cppcoreguidelines-no-malloc)

} // namespace

void wipe(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}

CURLcode initialiseWithWipingAllocator(long flags) noexcept {
  return curl_global_init_mem(flags, wipingMalloc, wipingFree, wipingRealloc, wipingStrdup,
                              wipingCalloc);
}

CURLcode dropKeyLog(CURL*, void* sslContext, void*) noexcept {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(sslContext), nullptr);
  return CURLE_OK;
}

} // namespace zorvan::storage::secrets
