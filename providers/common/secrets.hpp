// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: how the remote providers keep secrets (passwords, tokens,
// secret keys) from outliving their owners, and keep libcurl from writing
// TLS secrets where the environment asks it to.

#include <curl/curl.h>

#include <string>

namespace zorvan::storage::secrets {

/// Overwrites the characters of `text` in a way the compiler keeps, then
/// empties it; what it frees afterwards holds no trace of the secret.
void wipe(std::string& text) noexcept;

/// curl_global_init_mem with allocation functions that overwrite every
/// block they free (and the old block a realloc moves), so that the copies
/// libcurl makes of credentials, Authorization headers and request buffers
/// are gone once libcurl lets go of them. libcurl takes its allocation
/// functions only from its first initialisation in the process: where the
/// application has initialised libcurl before, its own functions stay.
CURLcode initialiseWithWipingAllocator(long flags) noexcept;

/// A CURLOPT_SSL_CTX_FUNCTION that takes the TLS key log callback libcurl
/// installs when SSLKEYLOGFILE is set off the context of a new connection,
/// so that no session secret is written to that file.
CURLcode dropKeyLog(CURL* curl, void* sslContext, void* user) noexcept;

} // namespace zorvan::storage::secrets
