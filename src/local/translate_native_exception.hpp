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

} // namespace opc
