// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the S3 provider's pending file. The new content goes straight to
// the target's key, installed only while the key still holds the version
// the save started from: one conditional PUT for content that fits one part,
// otherwise a multipart upload completed after a check of the key. A backup
// is one conditional server-side copy of that version.

#include "s3/impl.hpp"

#include <zorvan/storage/provider.hpp>

#include <memory>

namespace zorvan::storage::s3 {

/// A pending file for a save of `target` (one HEAD, and for a new key the
/// listings that tell a folder and a missing parent folder). Throws, before
/// anything is written, NotSupported for a folder at `target`, NotFound
/// (naming `target`) when its folder does not exist, and Changed when the
/// key no longer holds the version the save expects.
std::unique_ptr<provider::PendingFile>
makePendingFile(std::shared_ptr<provider::S3Provider::Impl> impl, const vfs::AbsoluteIRI& target,
                const provider::PendingFileOptions& options);

} // namespace zorvan::storage::s3
