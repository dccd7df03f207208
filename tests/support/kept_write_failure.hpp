// SPDX-License-Identifier: Apache-2.0
#pragma once

// The failure a storage output stream keeps from a failed write-out, for
// the tests that check what a commit would report.

#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <ostream>

namespace opcfs_test {

/// The storage exception `out` keeps (vfs::ofstream::writeFailure()); a test
/// failure and nothing when `out` is no storage stream or keeps none.
inline std::optional<zorvan::storage::vfs::Exception> keptWriteFailure(const std::ostream& out) {
  const auto* stream = dynamic_cast<const zorvan::storage::vfs::ofstream*>(&out);
  if (stream == nullptr) {
    ADD_FAILURE() << "not a storage output stream";
    return std::nullopt;
  }
  if (!stream->writeFailure()) {
    ADD_FAILURE() << "the stream keeps no write failure";
    return std::nullopt;
  }
  try {
    std::rethrow_exception(stream->writeFailure());
  } catch (const zorvan::storage::vfs::Exception& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "the kept failure is no storage exception";
  }
  return std::nullopt;
}

} // namespace opcfs_test
