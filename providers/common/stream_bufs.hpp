// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: what the remote providers' stream buffers share.

#include <zorvan/storage/vfs.hpp>

#include <cstdint>
#include <exception>
#include <ios>
#include <streambuf>
#include <utility>

namespace zorvan::storage::streams {

/// An output buffer that keeps why its last write-out failed, so that
/// vfs::ofstream::writeFailure hands the provider's own reason on.
class KeptFailureOutputBuf : public std::streambuf, public vfs::WriteFailureSource {
public:
  std::exception_ptr writeFailure() const noexcept override { return failure_; }

protected:
  /// Keeps `failure`; null clears what was kept.
  void keepFailure(std::exception_ptr failure) noexcept { failure_ = std::move(failure); }

private:
  std::exception_ptr failure_;
};

/// The position `off` from `dir` of a stream at `current` with `size` bytes;
/// -1 when it lies before the start.
inline std::streamoff seekTarget(std::streamoff off, std::ios_base::seekdir dir,
                                 std::uint64_t current, std::uint64_t size) noexcept {
  std::streamoff base = 0;
  if (dir == std::ios_base::cur)
    base = static_cast<std::streamoff>(current);
  else if (dir == std::ios_base::end)
    base = static_cast<std::streamoff>(size);
  const std::streamoff target = base + off;
  return target < 0 ? -1 : target;
}

} // namespace zorvan::storage::streams
