// SPDX-License-Identifier: Apache-2.0
#include "virtual/translate_storage_exception.hpp"

#include <opc/text.hpp>

#include <zorvan/storage/vfs.hpp>

#include <cerrno>
#include <exception>
#include <stdexcept>

namespace opc {

namespace {

namespace vfs = zorvan::storage::vfs;
using boost::system::errc::errc_t;

// Indexed by vfs::ErrorCode.
constexpr errc_t kStorageErrors[] = {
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

errc_t storageErrno(vfs::ErrorCode code) noexcept {
  const auto index = static_cast<long long>(code);
  constexpr auto count = static_cast<long long>(sizeof kStorageErrors / sizeof kStorageErrors[0]);
  // A value the table does not know is still a failure; reporting it as
  // success would leave the caller with a failure value and no error.
  return index >= 0 && index < count ? kStorageErrors[index] : errc_t::io_error;
}

void assignGeneric(boost::system::error_code& ec, errc_t value) noexcept {
  ec.assign(static_cast<int>(value), boost::system::generic_category());
}

using virtual_backend::messageText;
using virtual_backend::setMessage;

} // namespace

namespace virtual_backend {

std::string messageText(const std::u16string& text) noexcept {
  try {
    return toUDEString(text);
  } catch (...) {
  }
  try {
    return detail::toUTF8String(text, false);
  } catch (...) {
  }
  // Last resort: keep what is ASCII, mark the rest.
  std::string out;
  try {
    for (char16_t c : text)
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  } catch (...) {
    out.clear();
  }
  return out;
}

void setMessage(std::string& message, const char* text) noexcept {
  try {
    message = text;
  } catch (...) {
    message.clear();
  }
}

} // namespace virtual_backend

void translateStorageException(std::string& message, boost::system::error_code& ec) noexcept {
  if (!std::current_exception()) {
    setMessage(message, "Unknown error");
    assignGeneric(ec, errc_t::io_error);
    return;
  }
  // The code is assigned before the text is built, so that a failure while
  // building the text still leaves the operation failed.
  try {
    try {
      throw;
    } catch (const vfs::InvalidIRIException& e) {
      assignGeneric(ec, errc_t::bad_address);
      message = std::string(e.what()) + ": " + messageText(e.getInvalidIRIString());
    } catch (const vfs::UnsupportedIRISchemeException& e) {
      assignGeneric(ec, errc_t::address_family_not_supported);
      message = std::string(e.what()) + ": " + messageText(e.getScheme());
    } catch (const vfs::Exception& e) {
      assignGeneric(ec, storageErrno(e.getErrorCode()));
      std::string text = e.getMessage();
      const std::u16string location = e.getLocation().toString();
      if (!location.empty()) text += ": " + messageText(location);
      message = std::move(text);
    } catch (const std::runtime_error& e) {
      assignGeneric(ec, errc_t::io_error);
      message = e.what();
    } catch (...) {
      assignGeneric(ec, errc_t::io_error);
      message = "Unknown error";
    }
  } catch (...) {
    // Only allocation can fail here; the code is already set.
    message.clear();
  }
}

} // namespace opc
