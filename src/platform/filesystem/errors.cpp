// SPDX-License-Identifier: Apache-2.0
// The native layer's exception family and the one errno translation.

#include "platform/filesystem/filesystem.hpp"

#include <cerrno>

namespace qel::filesystem {

FsysExceptionBase::FsysExceptionBase(const char* identifier, int kind, std::u16string path,
                                     unsigned system_error, std::vector<std::u16string> arguments)
    : identifier_(identifier), kind_(kind), path_(std::move(path)), system_error_(system_error),
      arguments_(std::move(arguments)) {}

FsysExceptionBase::~FsysExceptionBase() = default;

// Out-of-line destructors anchor each type's vtable and type information in
// the library, so that a caller's catch matches across the library boundary.
AccessDenied::~AccessDenied() = default;
PathNotFound::~PathNotFound() = default;
FileExistsError::~FileExistsError() = default;
FileNameTooLarge::~FileNameTooLarge() = default;
NotDirectoryError::~NotDirectoryError() = default;
DirectoryNotEmpty::~DirectoryNotEmpty() = default;
FileIsDirectory::~FileIsDirectory() = default;
InvalidOperation::~InvalidOperation() = default;
InvalidArgument::~InvalidArgument() = default;
FileNameConversionFailure::~FileNameConversionFailure() = default;
SystemError::~SystemError() = default;
FileChanged::~FileChanged() = default;

void throw_errno(int err, const std::u16string& path) {
  const auto code = static_cast<unsigned>(err);
  switch (err) {
  case EACCES:
  case EPERM:
    throw AccessDenied(path, code);
  case ENOENT:
    throw PathNotFound(path, code);
  case EEXIST:
    throw FileExistsError(path, code);
  case ENAMETOOLONG:
    throw FileNameTooLarge(path, code);
  case ENOTDIR:
    throw NotDirectoryError(path, code);
  case ENOTEMPTY:
    throw DirectoryNotEmpty(path, code);
  case EISDIR:
    throw FileIsDirectory(path, code);
  case EOPNOTSUPP:
    throw InvalidOperation(path, code);
  case EINVAL:
    throw InvalidArgument(path, code);
  default:
    throw SystemError(path, code);
  }
}

} // namespace qel::filesystem
