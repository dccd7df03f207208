// SPDX-License-Identifier: Apache-2.0
// The contracts on the back-ends that need no server.

#include "contracts/local_back_ends.hpp"

namespace opcfs_contract {

INSTANTIATE_TEST_SUITE_P(Local, ProviderContract,
                         ::testing::Values(fileProvider(), scriptedProvider()),
                         ProviderParamName());

INSTANTIATE_TEST_SUITE_P(Local, SaveContract,
                         ::testing::Combine(::testing::Values(nativeSave(), fileIriSave()),
                                            ::testing::ValuesIn(allSavers())),
                         SaveParamName());

} // namespace opcfs_contract
