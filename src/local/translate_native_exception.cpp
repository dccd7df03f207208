// SPDX-License-Identifier: Apache-2.0
#include "local/translate_native_exception.hpp"

#include "fsops/report_failure.hpp"
#include "platform/filesystem/filesystem.hpp"
#include "base/error_codes.hpp"

#include <cerrno>

namespace opc {

namespace {

namespace fs = qel::filesystem;
namespace vfs = zorvan::storage::vfs;
using boost::system::error_code;
namespace errc = boost::system::errc;

// The native message: the identifier, then ": " and the path when there is one.
void reportNative(const fs::FsysExceptionBase& e, const error_code& code, std::string& message,
                  error_code& ec) noexcept {
  // Some exceptions carry no path, such as those from `presentStatus`, and their message is then
  // the identifier alone.
  if (e.path().empty())
    reportFailure(message, ec, code, e.what());
  else
    reportFailure(message, ec, code, e.what(), e.path());
}

} // namespace

// The first matching clause wins, so the clause for `FsysExceptionBase` must stay below those for
// the types derived from it, and the catch-all must stay last. A new native type needs its clause
// above the base one, or it ends as a plain `io_error`.
void translateNativeException(std::string& message, error_code& ec) noexcept {
  try {
    // Rethrows the exception now being handled so that the clauses below can sort it by type. With
    // none in flight, this would end the program.
    throw;
  } catch (const fs::AccessDenied& e) {
    reportNative(e, make_error_code(errc::permission_denied), message, ec);
  } catch (const fs::PathNotFound& e) {
    reportNative(e, make_error_code(errc::no_such_file_or_directory), message, ec);
  } catch (const fs::FileExistsError& e) {
    reportNative(e, make_error_code(errc::file_exists), message, ec);
  } catch (const fs::FileNameTooLarge& e) {
    reportNative(e, make_error_code(errc::filename_too_long), message, ec);
  } catch (const fs::NotDirectoryError& e) {
    reportNative(e, make_error_code(errc::not_a_directory), message, ec);
  } catch (const fs::DirectoryNotEmpty& e) {
    reportNative(e, make_error_code(errc::directory_not_empty), message, ec);
  } catch (const fs::FileIsDirectory& e) {
    reportNative(e, make_error_code(errc::is_a_directory), message, ec);
  } catch (const fs::InvalidOperation& e) {
    // A permission change on a symbolic link arrives here, since Linux refuses it with EOPNOTSUPP.
    reportNative(e, make_error_code(errc::operation_not_supported), message, ec);
  } catch (const fs::InvalidArgument& e) {
    reportNative(e, make_error_code(errc::invalid_argument), message, ec);
  } catch (const fs::FileNameConversionFailure& e) {
    // A name that cannot be converted counts as a bad argument, so it shares its code with
    // `InvalidArgument`; the identifier in the message still tells them apart.
    reportNative(e, make_error_code(errc::invalid_argument), message, ec);
  } catch (const fs::FileChanged& e) {
    // Said in words: the identifier alone would not tell the user what to do.
    reportFailure(message, ec, error_code(ESTALE, boost::system::generic_category()),
                  vfs::detail::kChangedSinceReadText, e.path());
  } catch (const fs::SystemError& e) {
    // A system error without an errno is still a failure: reportFailure
    // makes it EIO.
    reportNative(e,
                 error_code(static_cast<int>(e.system_error()), boost::system::system_category()),
                 message, ec);
  } catch (const fs::FsysExceptionBase& e) {
    // The code is generic, but the message keeps the exception's own identifier and path.
    reportNative(e, make_error_code(errc::io_error), message, ec);
  } catch (...) {
    // Reached by exceptions from outside the native layer, such as `std::bad_alloc`. Their own
    // text is not passed on.
    reportFailure(message, ec, make_error_code(errc::io_error), "Unknown error");
  }
}

} // namespace opc
