// SPDX-License-Identifier: Apache-2.0
// libcurl takes its allocation functions from the first initialisation in a
// process. Tests that speak HTTP through libcurl directly (relays, the
// canned server's own checks) would otherwise make that first initialisation
// theirs in a run of the whole program, and the memory tests would then find
// libcurl's unwiped copies of secrets. The providers' initialisation comes
// first here, as in an application that makes a provider before it uses
// libcurl itself (the README says why that order matters).

#include "common/curl_easy.hpp"

#include <gtest/gtest.h>

namespace {

class ProvidersInitialiseLibcurlFirst final : public ::testing::Environment {
public:
  void SetUp() override { zorvan::storage::curl::initialiseOnce(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProvidersInitialiseLibcurlFirst);

} // namespace
