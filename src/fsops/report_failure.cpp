// SPDX-License-Identifier: Apache-2.0
#include "fsops/report_failure.hpp"

#include <opc/text.hpp>

namespace opc {

namespace {

// Copying or assigning a code allocates nothing, which lets callers record the failure before they
// try to build any text.
void assignFailure(boost::system::error_code& ec, const boost::system::error_code& code) noexcept {
  if (code.failed())
    ec = code;
  else
    ec.assign(static_cast<int>(boost::system::errc::io_error), boost::system::generic_category());
}

} // namespace

std::string pathForMessage(const std::u16string& path) noexcept {
  try {
    return toUDEString(path);
  } catch (...) {
  }
  try {
    return detail::toUTF8String(path, false);
  } catch (...) {
  }
  // Last resort: keep what is ASCII, mark the rest.
  std::string out;
  try {
    for (char16_t c : path)
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  } catch (...) {
    out.clear();
  }
  return out;
}

void reportFailure(std::string& message, boost::system::error_code& ec,
                   boost::system::error_code code, std::string_view text) noexcept {
  assignFailure(ec, code);
  try {
    message.assign(text.data(), text.size());
  } catch (...) {
    message.clear();
  }
}

void reportFailure(std::string& message, boost::system::error_code& ec,
                   boost::system::error_code code, std::string_view text,
                   const std::u16string& path) noexcept {
  assignFailure(ec, code);
  try {
    std::string full(text);
    full += ": ";
    full += pathForMessage(path);
    // Built apart and moved in last, so message never holds half a text, and text may safely be a
    // view of message's own characters.
    message = std::move(full);
  } catch (...) {
    message.clear();
  }
}

void reportFailure(std::string& message, boost::system::error_code& ec,
                   boost::system::error_code code) noexcept {
  assignFailure(ec, code);
  try {
    // Asks ec rather than code: when assignFailure has replaced a code that was no failure, the
    // text then describes the I/O error actually reported.
    message = ec.message();
  } catch (...) {
    message.clear();
  }
}

} // namespace opc
