// SPDX-License-Identifier: Apache-2.0
// Default texts of storage failures and the errno table, shared by the
// storage layer and the remote providers' libraries.

#include "base/error_codes.hpp"

#include <cerrno>

namespace zorvan::storage::vfs::detail {

// Translates between three views of a storage failure: errno values become storage codes, and
// storage codes become default English texts. Both functions are plain lookups without state, and
// the texts are string literals that callers must not free.
const char* defaultMessage(ErrorCode code) noexcept {
  switch (code) {
  case DirectoryNotEmpty:
    return "Folder is not empty";
  case NoSuchDevice:
    return "No such device";
  case AccessDenied:
    return "Access denied";
  case AlreadyExists:
    return "Entry already exists";
  case NotFound:
    return "Entry not found";
  case ReadOnly:
    return "Storage is read-only";
  case FileTooLarge:
    return "File too large";
  case TryAgain:
    return "Resource temporarily unavailable";
  case NoSpace:
    return "No space left on storage";
  case IOError:
    return "Input/output error";
  case NotRecoverable:
    return "State not recoverable";
  case NotSupported:
    return "Operation not supported";
  case InvalidArgument:
    return "Invalid argument";
  case NotAFolder:
    return "Not a folder";
  case Changed:
    return "The entry was changed by someone else meanwhile";
  }
  // Reached by values outside the enumeration. With no default label in the switch, compilers can
  // warn when a new code lacks a text.
  return "Unknown storage error";
}

// Several errno values may share one code, and whatever is not listed becomes IOError.
ErrorCode storageCodeOfErrno(int err) noexcept {
  switch (err) {
  case ENOTEMPTY:
    return DirectoryNotEmpty;
  case ENXIO:
  case ENODEV:
    return NoSuchDevice;
  case EACCES:
  case EPERM:
    return AccessDenied;
  case EEXIST:
    return AlreadyExists;
  case ENOENT:
  // A path that runs through something other than a folder cannot name an entry, so this counts as
  // not found.
  case ENOTDIR:
    return NotFound;
  case EROFS:
    return ReadOnly;
  case EFBIG:
    return FileTooLarge;
  case EAGAIN:
  case EBUSY:
    return TryAgain;
  case ENOSPC:
  case EDQUOT:
    return NoSpace;
  case ENOTRECOVERABLE:
    return NotRecoverable;
  case EINVAL:
    return InvalidArgument;
  // On Linux EOPNOTSUPP has the same value, so it is covered here and a label of its own would not
  // compile.
  case ENOTSUP:
  case EXDEV:
  case EISDIR:
    return NotSupported;
  default:
    return IOError;
  }
}

} // namespace zorvan::storage::vfs::detail
