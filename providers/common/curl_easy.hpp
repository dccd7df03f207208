// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: what every remote provider over libcurl needs of it, in the
// providers' own hidden archive: libcurl's one-time set-up, checked options,
// the options every request carries, header lists, a pool of easy handles
// that keep their connections between requests, and the storage codes of
// failed requests.

#include <curl/curl.h>

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace zorvan::storage::curl {

/// libcurl's global set-up, once per process, with allocation functions
/// that wipe what they free (secrets::initialiseWithWipingAllocator);
/// std::bad_alloc when it fails.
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

/// The options every request of a remote provider carries, on a reset
/// handle: `url`; http and https only; no signals; no redirects followed and
/// no .netrc read (credentials come only from the settings); `proxy`, where
/// an empty one also keeps the environment's away, and no no_proxy list of
/// the environment; the time limits; TLS peer and host name verification;
/// no TLS key log (SSLKEYLOGFILE), and https refused (NotSupported) where
/// libcurl's TLS cannot be kept from writing one. `what` names the
/// provider in a refusal.
void setRequestBasics(CURL* curl, const char* url, const char* proxy,
                      const provider::RequestTimeouts& timeouts, const char* what);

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

/// Receives a response body; false stops the transfer (errno may say why).
class BodySink {
public:
  virtual ~BodySink() = default;
  /// Takes `size` bytes of the body.
  virtual bool write(const char* data, std::size_t size) = 0;
  /// Why the body was refused, for messages (an unreadable reply); nullptr
  /// when the sink has nothing to add to errno.
  virtual const char* whyRefused() const noexcept { return nullptr; }
};

/// Hands `size` bytes of a reply to `sink`, as a write callback answers
/// libcurl: `size` when taken, 0 (the transfer stops with CURLE_WRITE_ERROR)
/// when refused, with errno (EIO when none is set) in `localErrno`. No
/// exception leaves, none may cross libcurl.
std::size_t deliverBody(BodySink& sink, const char* data, std::size_t size,
                        int& localErrno) noexcept;

/// A seek callback's answer for an upload body of `size` bytes: `position`
/// moves to `offset` from the start; any other seek cannot be made. libcurl
/// rewinds an upload when it must send it again (an authentication round
/// trip, a reused connection that was closed).
int seekUpload(curl_off_t offset, int origin, std::uint64_t size, std::uint64_t& position) noexcept;

/// Counts a reply body against its bound: `limit` bytes, or for a download
/// (`announcedWins`) the Content-Length the server announced where it
/// announced one. A server that sends more than the bound stops the
/// transfer, so that neither memory nor a spool folder nor the time a reply
/// takes grows without end.
class BodyMeter {
public:
  BodyMeter(std::uint64_t limit, bool announcedWins) noexcept
      : limit_(limit), announcedWins_(announcedWins) {}
  /// Counts `size` more bytes of the body arriving on `curl`; false when
  /// they pass the bound.
  bool admit(CURL* curl, std::size_t size) noexcept;
  /// The bound in force (known after the first admit).
  std::uint64_t bound() const noexcept { return limit_; }

private:
  std::uint64_t limit_;
  bool announcedWins_;
  bool decided_ = false;
  std::uint64_t taken_ = 0;
};

/// How a request ended, as libcurl and the server tell it.
struct Outcome {
  int transport = 0;  ///< a CURLcode; 0 when the transfer completed
  long status = 0;    ///< the HTTP status; 0 when none arrived
  int localErrno = 0; ///< set when the body sink or the upload source failed
  /// Not 0: the reply body passed this bound (BodyMeter) and was cut off.
  std::uint64_t passedBound = 0;
  /// Why the body sink refused the body (BodySink::whyRefused), or nullptr.
  const char* sinkRefusal = nullptr;

  /// A 2xx status after a complete transfer.
  bool ok() const noexcept { return transport == 0 && status >= 200 && status < 300; }
  /// Exactly `s` after a complete transfer.
  bool is(long s) const noexcept { return transport == 0 && status == s; }
};

/// Records in `outcome` how the transfer on `curl` ended with `rc`: the
/// status only where a reply arrived (also when its body was refused by the
/// sink, which leaves CURLE_WRITE_ERROR). std::bad_alloc when libcurl ran out
/// of memory.
void recordOutcome(CURL* curl, CURLcode rc, Outcome& outcome);

/// The storage code of an HTTP status whose meaning every remote provider
/// shares: 401 and 403 AccessDenied, 404 and 410 NotFound, 405 and 501
/// NotSupported, 429 TryAgain, 507 NoSpace; IOError for any other.
vfs::ErrorCode errorCodeOfStatus(long status) noexcept;

/// Throws the storage exception of a failed request. A reply whose body
/// passed its bound: IOError, with the bound. Without a usable reply: `timeoutCode` for a timeout,
/// the code of the local errno where the body sink or the upload source failed, IOError otherwise,
/// with libcurl's reason. With one: `statusCode`, and "HTTP <status>" followed by `replyDetail`
/// (the server's own error name) where not empty. `code` replaces the code when it is set (not
/// negative). The text is the code's default text, then the method and the detail in brackets;
/// never a URL, never a credential.
[[noreturn]] void throwFailure(const Outcome& outcome, const char* method,
                               const vfs::AbsoluteIRI& location, int code,
                               vfs::ErrorCode timeoutCode, vfs::ErrorCode statusCode,
                               const std::string& replyDetail);

} // namespace zorvan::storage::curl
