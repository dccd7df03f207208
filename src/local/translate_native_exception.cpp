// SPDX-License-Identifier: Apache-2.0
#include "local/translate_native_exception.hpp"

#include "platform/filesystem/filesystem.hpp"

#include <opc/text.hpp>

#include <cerrno>

namespace opc {

std::string pathForMessage(const std::u16string& path) noexcept {
  // Two attempts, each with its own handler: a failed conversion to the user's encoding moves on
  // to the tolerant UTF-8 one, and only if that throws too is the path left out of the message.
  try {
    return toUDEString(path);
  } catch (...) {
  }
  try {
    return detail::toUTF8String(path, false);
  } catch (...) {
  }
  return std::string();
}

void reportFailure(const char* what, const boost::system::error_code& code, std::string& message,
                   boost::system::error_code& ec) noexcept {
  try {
    message = what;
  } catch (...) {
  }
  // Decided outside the try block, so the code is set even when copying the text ran out of
  // memory.
  if (code.failed())
    ec = code;
  else
    ec.assign(EIO, boost::system::generic_category());
}

namespace {

namespace fs = qel::filesystem;
using boost::system::error_code;

// The native message: the identifier, then ": " and the path when there is one.
void describe(const fs::FsysExceptionBase& e, std::string& message) noexcept {
  try {
    // The identifier is stored first; if appending the path fails, the message still names the
    // error.
    message = e.what();
    if (!e.path().empty()) message += ": " + pathForMessage(e.path());
  } catch (...) {
    // Out of memory while building the text: keep what fitted.
  }
}

void setGeneric(const fs::FsysExceptionBase& e, int value, std::string& message,
                error_code& ec) noexcept {
  describe(e, message);
  ec.assign(value, boost::system::generic_category());
}

} // namespace

void translateNativeException(std::string& message, error_code& ec) noexcept {
  try {
    // Rethrows the exception in flight so that the handlers can sort it by type. With none in
    // flight this would terminate the process. The first matching handler wins, so the base class
    // FsysExceptionBase has to come after the specific types.
    throw;
  } catch (const fs::AccessDenied& e) {
    setGeneric(e, EACCES, message, ec);
  } catch (const fs::PathNotFound& e) {
    setGeneric(e, ENOENT, message, ec);
  } catch (const fs::FileExistsError& e) {
    setGeneric(e, EEXIST, message, ec);
  } catch (const fs::FileNameTooLarge& e) {
    setGeneric(e, ENAMETOOLONG, message, ec);
  } catch (const fs::NotDirectoryError& e) {
    setGeneric(e, ENOTDIR, message, ec);
  } catch (const fs::DirectoryNotEmpty& e) {
    setGeneric(e, ENOTEMPTY, message, ec);
  } catch (const fs::FileIsDirectory& e) {
    setGeneric(e, EISDIR, message, ec);
  } catch (const fs::InvalidOperation& e) {
    setGeneric(e, EOPNOTSUPP, message, ec);
  } catch (const fs::InvalidArgument& e) {
    setGeneric(e, EINVAL, message, ec);
  } catch (const fs::FileNameConversionFailure& e) {
    setGeneric(e, EINVAL, message, ec);
  } catch (const fs::SystemError& e) {
    describe(e, message);
    // A system error without an errno is still a failure.
    if (e.system_error() == 0)
      ec.assign(EIO, boost::system::generic_category());
    else
      ec.assign(static_cast<int>(e.system_error()), boost::system::system_category());
  } catch (const fs::FsysExceptionBase& e) {
    // Native exceptions with no errno of their own above still keep their text and path here.
    setGeneric(e, EIO, message, ec);
  } catch (...) {
    // Even this short assignment may allocate and throw, which a noexcept function must not let
    // out.
    try {
      message = "Unknown error";
    } catch (...) {
    }
    ec.assign(EIO, boost::system::generic_category());
  }
}

} // namespace opc
