// SPDX-License-Identifier: Apache-2.0
// libcurl's easy interface as the remote providers share it.

#include "common/curl_easy.hpp"

#include "common/secrets.hpp"
#include "base/error_codes.hpp"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorvan::storage::curl {

namespace {
// Prepares libcurl handles for HTTP requests, bounds and delivers the bodies they carry, and turns
// the end of a transfer into an Outcome or an exception. The engine calls initialiseOnce first,
// then borrows a handle from EasyPool and configures it through setRequestBasics. While the
// transfer runs, each reply chunk passes BodyMeter::admit before deliverBody may hand it to a
// sink. Afterwards recordOutcome fills in the Outcome whose fields throwFailure later sorts into a
// storage code and text. The pool's idle list is shared between threads under its mutex.
constexpr std::size_t kMaxIdleHandles = 8;

// Whether libcurl's TLS is OpenSSL, whose context the key log is taken off
// (secrets::dropKeyLog); another library's context is not an SSL_CTX.
bool tlsIsOpenSsl() noexcept {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The slash is part of the match, so only a string that begins with exactly this library name
  // passes; a libcurl without TLS has a null string and gives false.
  return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

bool isHttps(const char* url) noexcept {
  return strncasecmp(url, "https:", 6) == 0;
}
} // namespace

void initialiseOnce() {
  static std::once_flag once;
  // A throwing initialiser leaves the flag unset, so a later call tries the set-up again.
  std::call_once(once, [] {
    if (secrets::initialiseWithWipingAllocator(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::bad_alloc();
  });
}

void setRequestBasics(CURL* curl, const char* url, const char* proxy,
                      const provider::RequestTimeouts& timeouts, const char* what) {
  setOption(curl, CURLOPT_URL, url, what);
  setOption(curl, CURLOPT_PROTOCOLS_STR, "http,https", what);
  setOption(curl, CURLOPT_NOSIGNAL, 1L, what);
  setOption(curl, CURLOPT_FOLLOWLOCATION, 0L, what);
  setOption(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED), what);
  setOption(curl, CURLOPT_PROXY, proxy, what);
  // An explicit (empty) list keeps the environment's no_proxy away.
  setOption(curl, CURLOPT_NOPROXY, "", what);
  setOption(curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connectTimeoutMs, what);
  if (timeouts.stallTimeoutMs > 0) {
    setOption(curl, CURLOPT_LOW_SPEED_LIMIT, 1L, what);
    // The limit counts in whole seconds, so a stall time of 2500 ms becomes 3 s.
    setOption(curl, CURLOPT_LOW_SPEED_TIME, secondsOf(timeouts.stallTimeoutMs), what);
  }
  // 0 means no overall limit; a negative setting is mapped to it because libcurl refuses negative
  // times.
  setOption(curl, CURLOPT_TIMEOUT_MS,
            timeouts.requestTimeoutMs > 0 ? timeouts.requestTimeoutMs : 0L, what);
  setOption(curl, CURLOPT_SSL_VERIFYPEER, 1L, what);
  setOption(curl, CURLOPT_SSL_VERIFYHOST, 2L, what);
  // libcurl opens SSLKEYLOGFILE and hands it every TLS session's secrets;
  // no connection of ours logs them. Where the key log cannot be taken off
  // (TLS other than OpenSSL), https is refused rather than logged.
  static const bool openSsl = tlsIsOpenSsl();
  if (openSsl) {
    setOption(curl, CURLOPT_SSL_CTX_FUNCTION, &secrets::dropKeyLog, what);
  } else if (isHttps(url) || (proxy && isHttps(proxy))) {
    // An https proxy opens a TLS session of its own even for an http URL, so either one is enough
    // to refuse.
    throw vfs::Exception(vfs::NotSupported, vfs::AbsoluteIRI(),
                         std::string(what) +
                             " transport: https needs libcurl over OpenSSL, through which the "
                             "TLS key log is kept off");
  }
}

void appendHeader(Slist& list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (!grown) throw std::bad_alloc();
  // Appending to a non-empty list returns the same head, so a reset without this release would
  // free the list just grown. On failure above, `list` still owns the old entries.
  static_cast<void>(list.release()); // now owned through `grown`
  list.reset(grown);
}

long secondsOf(long ms) noexcept {
  // 1 and 1000 give 1, 1001 gives 2. Rounding down would turn 500 ms into 0, which switches
  // libcurl's stall check off.
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

Easy EasyPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      // The handle returned last goes out first, as its connections are the likeliest to be still
      // open.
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
  // With eight idle, a ninth stays in the parameter, whose destructor closes it.
  if (idle_.size() < kMaxIdleHandles) {
    try {
      idle_.push_back(std::move(handle));
    } catch (...) {
      // Not kept: the handle closes with its connections.
    }
  }
}

std::size_t deliverBody(BodySink& sink, const char* data, std::size_t size,
                        int& localErrno) noexcept {
  // Cleared so that an error left by earlier work is not blamed on the sink.
  errno = 0;
  bool taken = false;
  try {
    taken = sink.write(data, size);
  } catch (...) {
    taken = false;
  }
  if (taken) return size;
  localErrno = errno != 0 ? errno : EIO;
  return 0;
}

int seekUpload(curl_off_t offset, int origin, std::uint64_t size,
               std::uint64_t& position) noexcept {
  // An offset equal to `size` is valid: the next read finds nothing left. A refused seek leaves
  // `position` as it was.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > size)
    return CURL_SEEKFUNC_CANTSEEK;
  position = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool BodyMeter::admit(CURL* curl, std::size_t size) noexcept {
  // Decided at the first chunk, when the reply's headers are in and nothing is counted yet;
  // without a Content-Length, `announced` stays -1 and the given limit holds.
  if (!decided_) {
    decided_ = true;
    curl_off_t announced = -1;
    if (announcedWins_ &&
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0)
      limit_ = static_cast<std::uint64_t>(announced);
  }
  // `taken_` never exceeds `limit_`, so the subtraction cannot wrap, whereas adding `size` to
  // `taken_` could. With a limit of 100 and 90 taken, 10 more pass and 11 are refused whole.
  if (size > limit_ - taken_) return false;
  taken_ += size;
  return true;
}

void recordOutcome(CURL* curl, CURLcode rc, Outcome& outcome) {
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  outcome.transport = static_cast<int>(rc);
  outcome.status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  // A connection lost in the middle of a 200 reply ends with status 0, so throwFailure reports the
  // transport error and not the status.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) outcome.status = 0;
}

vfs::ErrorCode errorCodeOfStatus(long status) noexcept {
  switch (status) {
  case 401:
  case 403:
    return vfs::AccessDenied;
  case 404:
  case 410:
    return vfs::NotFound;
  case 405:
  case 501:
    return vfs::NotSupported;
  case 429:
    return vfs::TryAgain;
  case 507:
    return vfs::NoSpace;
  default:
    return vfs::IOError;
  }
}

void throwFailure(const Outcome& outcome, const char* method, const vfs::AbsoluteIRI& location,
                  int code, vfs::ErrorCode timeoutCode, vfs::ErrorCode statusCode,
                  const std::string& replyDetail) {
  const auto rc = static_cast<CURLcode>(outcome.transport);
  vfs::ErrorCode error = vfs::IOError;
  std::string detail;
  // Tested first because a body cut off at its bound also ends in CURLE_WRITE_ERROR and would
  // otherwise be reported as a sink's refusal.
  if (outcome.passedBound != 0) {
    detail = "reply longer than its bound of " + std::to_string(outcome.passedBound) + " bytes";
  } else if (rc != CURLE_OK && outcome.status == 0) {
    if (rc == CURLE_OPERATION_TIMEDOUT)
      error = timeoutCode;
    else if ((rc == CURLE_WRITE_ERROR || rc == CURLE_READ_ERROR ||
              rc == CURLE_ABORTED_BY_CALLBACK) &&
             outcome.localErrno != 0)
      error = vfs::detail::storageCodeOfErrno(outcome.localErrno);
    detail = curl_easy_strerror(rc);
  } else if (rc == CURLE_WRITE_ERROR) {
    // The reply arrived but could not be taken in (unreadable XML, a full
    // local spool folder).
    if (outcome.localErrno != 0) error = vfs::detail::storageCodeOfErrno(outcome.localErrno);
    detail = "reply could not be taken in";
    if (outcome.sinkRefusal) detail += std::string(": ") + outcome.sinkRefusal;
  } else {
    error = statusCode;
    detail = "HTTP " + std::to_string(outcome.status);
    if (!replyDetail.empty()) detail += " " + replyDetail;
  }
  // The caller's code does not replace the IOError of a reply that passed its bound. The override
  // comes before the throw so that the default text matches the final code.
  if (code >= 0 && outcome.passedBound == 0) error = static_cast<vfs::ErrorCode>(code);
  throw vfs::Exception(error, location,
                       std::string(vfs::detail::defaultMessage(error)) + " (" + method + ": " +
                           detail + ")");
}

} // namespace zorvan::storage::curl
