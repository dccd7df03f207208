// SPDX-License-Identifier: Apache-2.0
#include "virtual/translate_storage_exception.hpp"

#include "fsops/report_failure.hpp"

#include <zorvan/storage/vfs.hpp>

#include <cerrno>
#include <exception>
#include <stdexcept>

namespace opc {

namespace {

namespace vfs = zorvan::storage::vfs;
using boost::system::error_code;
using boost::system::errc::errc_t;

// Indexed by vfs::ErrorCode.
constexpr errc_t kErrnoOfStorageCode[] = {
    errc_t::directory_not_empty,            // DirectoryNotEmpty
    errc_t::no_such_device_or_address,      // NoSuchDevice
    errc_t::permission_denied,              // AccessDenied
    errc_t::file_exists,                    // AlreadyExists
    errc_t::no_such_file_or_directory,      // NotFound
    errc_t::read_only_file_system,          // ReadOnly
    errc_t::file_too_large,                 // FileTooLarge
    errc_t::resource_unavailable_try_again, // TryAgain
    errc_t::no_space_on_device,             // NoSpace
    errc_t::io_error,                       // IOError
    errc_t::state_not_recoverable,          // NotRecoverable
    errc_t::operation_not_supported,        // NotSupported
    errc_t::invalid_argument,               // InvalidArgument
    errc_t::not_a_directory,                // NotAFolder
    static_cast<errc_t>(ESTALE),            // Changed (Boost names no ESTALE)
};

error_code errnoOfStorageCode(vfs::ErrorCode code) noexcept {
  const auto index = static_cast<long long>(code);
  constexpr auto count =
      static_cast<long long>(sizeof kErrnoOfStorageCode / sizeof kErrnoOfStorageCode[0]);
  // A value the table does not know is still a failure; reporting it as
  // success would leave the caller with a failure value and no error.
  return make_error_code(index >= 0 && index < count ? kErrnoOfStorageCode[index]
                                                     : errc_t::io_error);
}

} // namespace

void translateStorageException(std::string& message, error_code& ec) noexcept {
  if (!std::current_exception()) {
    reportFailure(message, ec, make_error_code(errc_t::io_error), "Unknown error");
    return;
  }
  try {
    throw;
  } catch (const vfs::InvalidIRIException& e) {
    reportFailure(message, ec, make_error_code(errc_t::bad_address), e.what(),
                  e.getInvalidIRIString());
  } catch (const vfs::UnsupportedIRISchemeException& e) {
    reportFailure(message, ec, make_error_code(errc_t::address_family_not_supported), e.what(),
                  e.getScheme());
  } catch (const vfs::Exception& e) {
    std::u16string location;
    try {
      location = e.getLocation().toString();
    } catch (...) {
      // Out of memory: the text goes without its location.
    }
    const error_code code = errnoOfStorageCode(e.getErrorCode());
    if (location.empty())
      reportFailure(message, ec, code, e.getMessage());
    else
      reportFailure(message, ec, code, e.getMessage(), location);
  } catch (const std::runtime_error& e) {
    reportFailure(message, ec, make_error_code(errc_t::io_error), e.what());
  } catch (...) {
    reportFailure(message, ec, make_error_code(errc_t::io_error), "Unknown error");
  }
}

} // namespace opc
