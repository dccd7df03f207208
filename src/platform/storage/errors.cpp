// SPDX-License-Identifier: Apache-2.0
// Storage exceptions and the translation of native failures.

#include "platform/storage/errors.hpp"

#include "platform/filesystem/filesystem.hpp"
#include "platform/storage/iri.hpp"

#include <cerrno>

namespace zorvan::storage::vfs {

namespace detail {

namespace {

namespace fs = qel::filesystem;

// A native failure maps by the errno it carries, through the one errno
// table; a failure no system call made (an unnameable path) carries none and
// is an I/O error.
ErrorCode storageCodeOfNativeException(const fs::FsysExceptionBase& e) noexcept {
  // The refusals the provider expects (a copy onto itself, a folder into
  // itself, a time that is no time) it checks or catches itself and reports
  // in its own words. Any other argument the native layer refuses is the
  // provider's fault, not the caller's: an I/O error, not a bad argument.
  if (dynamic_cast<const fs::InvalidArgument*>(&e) != nullptr) return IOError;
  return storageCodeOfErrno(static_cast<int>(e.system_error()));
}

AbsoluteIRI locationOf(const fs::FsysExceptionBase& e, const AbsoluteIRI& fallback) {
  if (e.path().empty()) return fallback;
  try {
    return toAbsoluteIRI(u"file", e.path());
  } catch (...) {
    return fallback;
  }
}

} // namespace

void rethrowAsStorageException(const AbsoluteIRI& location) {
  try {
    throw;
  } catch (const fs::FileChanged& e) {
    throw Exception(Changed, locationOf(e, location), kChangedSinceReadText);
  } catch (const fs::FsysExceptionBase& e) {
    throw Exception(storageCodeOfNativeException(e), locationOf(e, location));
  }
}

} // namespace detail

// A failure names its entry without user information: whoever shows the
// location never shows a password.
Exception::Exception(ErrorCode code, const AbsoluteIRI& location)
    : code_(code), location_(detail::withoutUserInfo(location)),
      message_(detail::defaultMessage(code)) {}

Exception::Exception(ErrorCode code, const AbsoluteIRI& location, std::string message)
    : code_(code), location_(detail::withoutUserInfo(location)),
      message_(message.empty() ? detail::defaultMessage(code) : std::move(message)) {}

Exception::~Exception() = default;

WriteFailureSource::~WriteFailureSource() = default;

} // namespace zorvan::storage::vfs
