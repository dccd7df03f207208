// SPDX-License-Identifier: Apache-2.0
#pragma once

// A mount namespace of the test's own, for the tests that mount file
// systems: what they mount is private to the process and gone with it, even
// when a test ends before it unmounts.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace opcfs_test {

/// Moves this process into a mount namespace of its own whose mounts are
/// private. Returns why that cannot be done here, for GTEST_SKIP; empty on
/// success.
inline std::string enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("no mount namespace (") + std::strerror(errno) +
           "): these tests need root or CAP_SYS_ADMIN";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  return std::string();
}

} // namespace opcfs_test
