// SPDX-License-Identifier: Apache-2.0
// Standard streams over the stream buffers of providers.

#include <zorvan/storage/provider.hpp>

namespace zorvan::storage::vfs {

namespace {

// Opens a file by asking the provider registered for its IRI's scheme for a stream buffer. An
// empty IRI or an unserved scheme throws, while a provider that returns no buffer leaves the
// stream failed.
std::shared_ptr<provider::Provider> providerOf(const File& file) {
  if (file.getIRI().empty()) throw InvalidIRIException(u"");
  return file.getStorageSystem().getProvider(file.getIRI().getScheme());
}

} // namespace

ifstream::ifstream(const File& file, std::ios_base::openmode mode) : std::istream(nullptr) {
  buf_ = providerOf(file)->openInput(file.getIRI(), mode);
  // The base starts without a buffer and so in a bad state; rdbuf sets the buffer and clears that
  // state.
  if (buf_)
    rdbuf(buf_.get());
  else
    setstate(std::ios_base::failbit);
}

ifstream::~ifstream() = default;

ofstream::ofstream(const File& file, std::ios_base::openmode mode) : std::ostream(nullptr) {
  buf_ = providerOf(file)->openOutput(file.getIRI(), mode);
  if (buf_)
    rdbuf(buf_.get());
  else
    setstate(std::ios_base::failbit);
}

ofstream::~ofstream() = default;

} // namespace zorvan::storage::vfs
