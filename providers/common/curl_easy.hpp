// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: what every remote provider over libcurl needs of it, compiled
// into each provider's own library: libcurl's one-time set-up, checked
// options, header lists, and a pool of easy handles that keep their
// connections between requests.

#include <curl/curl.h>

#include <zorvan/storage/vfs.hpp>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace zorvan::storage::curl {

/// curl_global_init, once per process; std::bad_alloc when it fails.
void initialiseOnce();

/// Sets an option; std::bad_alloc when libcurl is out of memory, and
/// NotSupported (with `what` and libcurl's reason) for a refused option,
/// so that a request never goes out half configured.
template <class T> void setOption(CURL* curl, CURLoption option, T value, const char* what) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLE_OK)
    throw vfs::Exception(vfs::NotSupported, vfs::AbsoluteIRI(),
                         std::string(what) +
                             " transport option refused: " + curl_easy_strerror(rc));
}

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
/// An owned header list.
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

/// Appends `header` to `list`; std::bad_alloc when it cannot.
void appendHeader(Slist& list, const std::string& header);

/// Whole seconds of `ms`, rounded up; 0 for none.
long secondsOf(long ms) noexcept;

struct EasyDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
/// An owned easy handle.
using Easy = std::unique_ptr<CURL, EasyDeleter>;

/// Idle easy handles for reuse; thread-safe.
class EasyPool {
public:
  /// An idle handle, or a new one; std::bad_alloc when none can be made.
  Easy acquire();
  /// Takes `handle` back: its options (credentials among them) are dropped
  /// now, its connections stay; beyond a few idle handles it is closed.
  void release(Easy handle) noexcept;

private:
  std::mutex mutex_;
  std::vector<Easy> idle_;
};

} // namespace zorvan::storage::curl
