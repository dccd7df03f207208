// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal helpers of the storage layer's IRI handling.

#include "base/iri_syntax.hpp"

#include <zorvan/storage/vfs.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace zorvan::storage::vfs::detail {

/// Adds `scheme` (lower case) to the schemes known to the process. "file" is always known.
void addKnownScheme(const std::u16string& scheme);
bool isKnownScheme(const std::u16string& scheme);

/// UTF-8 to UTF-16; a byte that is not part of valid UTF-8 becomes U+DC80..U+DCFF,
/// the native layer's convention, so nothing is lost.
std::u16string decodeUtf8Lossless(const std::string& bytes);

/// The printed form inside an AbsoluteIRI, for text this layer has already
/// brought into normalised form itself; nothing is parsed or checked.
struct IriAccess {
  /// The IRI whose normalised printed form is `text`.
  static AbsoluteIRI fromNormalised(std::u16string text) {
    AbsoluteIRI iri;
    iri.text_ = std::move(text);
    return iri;
  }
  /// The printed form of `iri`, without a copy.
  static const std::u16string& text(const AbsoluteIRI& iri) noexcept { return iri.text_; }
  /// Moves the printed form out of `iri`, which is left empty.
  static std::u16string release(AbsoluteIRI&& iri) noexcept { return std::move(iri.text_); }
};

/// Appends to `out` the normalised printed form of the entry of a folder
/// whose normalised printed form is `folder` (an absolute path, no query or
/// fragment), the entry named by what follows `nameAt` in the native `path`:
/// exactly what AbsoluteIRI(folder IRI, name) prints, without parsing
/// anything again. False, with `out` unchanged, for a name this shortcut
/// does not take (empty, "." or "..", holding "/", U+0000 or an unpaired
/// surrogate, the undecodable bytes of a native name among them); such a
/// name goes the general way.
bool appendChildIri(const std::u16string& folder, const std::u16string& path, std::size_t nameAt,
                    std::u16string& out);

} // namespace zorvan::storage::vfs::detail
