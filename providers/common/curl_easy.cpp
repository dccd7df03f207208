// SPDX-License-Identifier: Apache-2.0
// libcurl's easy interface as the remote providers share it.

#include "common/curl_easy.hpp"

namespace zorvan::storage::curl {

namespace {
constexpr std::size_t kMaxIdleHandles = 8;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
  });
}

void appendHeader(Slist& list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (!grown) throw std::bad_alloc();
  static_cast<void>(list.release()); // now owned through `grown`
  list.reset(grown);
}

long secondsOf(long ms) noexcept {
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

Easy EasyPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Easy handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  Easy handle(curl_easy_init());
  if (!handle) throw std::bad_alloc();
  return handle;
}

void EasyPool::release(Easy handle) noexcept {
  curl_easy_reset(handle.get());
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) {
    try {
      idle_.push_back(std::move(handle));
    } catch (...) {
      // Not kept: the handle closes with its connections.
    }
  }
}

} // namespace zorvan::storage::curl
