// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one translation of storage-layer failures into message and code.
// Internal to the virtual back-end: not exported.

#include <boost/system/error_code.hpp>

#include <string>

namespace opc {

/// Turns the exception being handled into `message` (replaced) and `ec`
/// (an errno value of the generic category). Call it only from inside a
/// catch handler. Never throws.
void translateStorageException(std::string& message, boost::system::error_code& ec) noexcept;

} // namespace opc
