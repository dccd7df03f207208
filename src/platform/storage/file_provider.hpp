// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the provider that serves "file" IRIs from the native file system.

#include <zorvan/storage/provider.hpp>

#include <memory>

namespace zorvan::storage::provider {

std::shared_ptr<Provider> makeFileProvider();

} // namespace zorvan::storage::provider
