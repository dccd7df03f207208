// SPDX-License-Identifier: Apache-2.0
#pragma once

// Exception translation of the local back-end. Internal: not exported.

#include <boost/system/error_code.hpp>

#include <string>

namespace opc {

/// Turns the exception being handled into `message` and `ec`. Call it only
/// from inside a catch handler. Native exceptions map to Linux errno values
/// in the generic category (a native system error keeps its errno in the
/// system category); anything unknown is "Unknown error" with EIO. The code
/// it leaves always reports failure. Never throws.
void translateNativeException(std::string& message, boost::system::error_code& ec) noexcept;

/// `path` in the user's default encoding for a message. A path that does not
/// convert (an unpaired surrogate) falls back to UTF-8 with U+FFFD in its
/// place, so that building a message never fails an operation. Never throws.
std::string pathForMessage(const std::u16string& path) noexcept;

/// Reports a caught failure that brings its own text and code. A code that
/// does not count as failure becomes EIO, so that a failure never reads as
/// success. Never throws.
void reportFailure(const char* what, const boost::system::error_code& code, std::string& message,
                   boost::system::error_code& ec) noexcept;

} // namespace opc
