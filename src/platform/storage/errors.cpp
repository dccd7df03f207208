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

// One table for every native failure: kinds with one meaning map by kind,
// a system error by its errno.
ErrorCode errorCodeOf(const fs::FsysExceptionBase& e) noexcept {
  if (dynamic_cast<const fs::AccessDenied*>(&e)) return AccessDenied;
  if (dynamic_cast<const fs::PathNotFound*>(&e)) return NotFound;
  if (dynamic_cast<const fs::NotDirectoryError*>(&e)) return NotFound;
  if (dynamic_cast<const fs::FileExistsError*>(&e)) return AlreadyExists;
  if (dynamic_cast<const fs::DirectoryNotEmpty*>(&e)) return DirectoryNotEmpty;
  if (dynamic_cast<const fs::FileIsDirectory*>(&e)) return NotSupported;
  if (dynamic_cast<const fs::InvalidOperation*>(&e)) return NotSupported;
  if (dynamic_cast<const fs::SystemError*>(&e))
    return errorCodeOfErrno(static_cast<int>(e.system_error()));
  return IOError; // name too long, bad argument, unnameable path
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
  } catch (const fs::FsysExceptionBase& e) {
    throw Exception(errorCodeOf(e), locationOf(e, location));
  }
}

} // namespace detail

// A failure names its entry without user information: whoever shows the
// location never shows a password.
Exception::Exception(ErrorCode code, AbsoluteIRI location)
    : code_(code), location_(detail::withoutUserInfo(location)),
      message_(detail::defaultMessage(code)) {}

Exception::Exception(ErrorCode code, AbsoluteIRI location, std::string message)
    : code_(code), location_(detail::withoutUserInfo(location)),
      message_(message.empty() ? detail::defaultMessage(code) : std::move(message)) {}

Exception::~Exception() = default;

WriteFailureSource::~WriteFailureSource() = default;

} // namespace zorvan::storage::vfs
