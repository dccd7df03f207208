// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a back-end operation reports a failure: into a message and a code that
// the public operation hands on (file_system_ops.cpp). Every `do*` of both
// back-ends reports through these, and nothing else writes a failure.
// Internal: not exported.

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace opc {

/// A back-end's translation of the exception being handled into `message`
/// and `ec` (translateNativeException, translateStorageException).
using FailureTranslation = void (*)(std::string& message, boost::system::error_code& ec) noexcept;

/// `path` (or an IRI) in the user's default encoding, for a message. Text
/// that does not convert (an unpaired surrogate) is converted leniently, so
/// that building a message never fails an operation. Never throws.
std::string pathForMessage(const std::u16string& path) noexcept;

/// Reports a failure: `ec` becomes `code`, or EIO when `code` does not count
/// as a failure, so that a failure never reads as success; then `message` is
/// replaced by `text`. The code is set first: running out of memory for the
/// text still leaves the operation failed. Never throws.
void reportFailure(std::string& message, boost::system::error_code& ec,
                   boost::system::error_code code, std::string_view text) noexcept;

/// As above, with ": " and `path` (pathForMessage) after `text`.
void reportFailure(std::string& message, boost::system::error_code& ec,
                   boost::system::error_code code, std::string_view text,
                   const std::u16string& path) noexcept;

/// As above, with the code's own text (strerror for an errno).
void reportFailure(std::string& message, boost::system::error_code& ec,
                   boost::system::error_code code) noexcept;

/// The body of a `do*` operation: the result of `work`, or, when it throws,
/// `failure` with the exception translated by `translate` into `message` and
/// `ec`. The one place where a back-end catches what its platform throws.
template <class Result, class Work>
Result runOrReport(std::string& message, boost::system::error_code& ec,
                   FailureTranslation translate, Result failure, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    translate(message, ec);
    return failure;
  }
}

/// As above, for an operation without a result.
template <class Work>
void runOrReport(std::string& message, boost::system::error_code& ec, FailureTranslation translate,
                 Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    translate(message, ec);
  }
}

} // namespace opc
