// SPDX-License-Identifier: Apache-2.0
// IRI parsing and normalisation of the storage layer: only the documented
// exceptions, and the printed form parses back to the same IRI.

#include "fuzz_support.hpp"

#include <zorvan/storage/vfs.hpp>

#include <cstdlib>

namespace vfs = zorvan::storage::vfs;

namespace {

// Serves "file" for the whole run.
const vfs::StorageSystemReference& storage() {
  static const vfs::StorageSystemReference s;
  return s;
}

void examine(const vfs::AbsoluteIRI& iri) {
  const std::u16string printed = iri.toString();
  if (vfs::AbsoluteIRI(printed) != iri) std::abort();
  (void)iri.getScheme();
  (void)iri.getPath();
  (void)iri.getName();
  if (iri.hasParent()) (void)iri.getParent().toString();
  try {
    (void)vfs::fromAbsoluteIRI(iri);
  } catch (const vfs::InvalidIRIException&) {
  } catch (const vfs::UnsupportedIRISchemeException&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)storage();
  const auto [base, relative] = opcfs_fuzz::toU16Pair(data, size);
  (void)vfs::hasIRIPrefix(base);
  try {
    const vfs::AbsoluteIRI iri(base);
    examine(iri);
    examine(vfs::AbsoluteIRI(iri, relative));
  } catch (const vfs::InvalidIRIException&) {
  } catch (const vfs::UnsupportedIRISchemeException&) {
  }
  return 0;
}
