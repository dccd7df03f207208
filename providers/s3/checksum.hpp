// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the MD5 of content the provider uploads, sent as Content-MD5 so
// that the server refuses what it did not receive whole, and compared with
// the entity tag a server that ignores the header gives back.

#include <array>
#include <cstddef>
#include <string>

namespace zorvan::storage::s3 {

using Md5 = std::array<unsigned char, 16>;

/// The MD5 of `size` bytes at `data` (OpenSSL's EVP digest).
Md5 md5Of(const char* data, std::size_t size);

/// The "Content-MD5: <base64>" header for `digest`.
std::string contentMd5Header(const Md5& digest);

/// True when `etag` (unquoted) is an MD5 in hex, as S3 gives for a PUT or
/// an uploaded part stored as sent, and not the MD5 `digest`: the server
/// stored other bytes than were sent. A tag of another form says nothing.
bool etagContradicts(const std::string& etag, const Md5& digest);

} // namespace zorvan::storage::s3
