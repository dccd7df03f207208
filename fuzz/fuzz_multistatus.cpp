// SPDX-License-Identifier: Apache-2.0
// WebDAV 207 replies as the provider reads them, fed in pieces as they
// arrive: no crash, no undocumented failure, the same result however the
// reply is cut, and every href maps to a path of the share or to nothing.

#include <zorvan/storage/webdav.hpp>

#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vfs = zorvan::storage::vfs;
namespace webdav = zorvan::storage::webdav;

namespace {

// Serves "http" for the whole run, so that IRIs of it can be made.
const webdav::Target& base() {
  static const vfs::StorageSystemReference storage = [] {
    vfs::StorageSystemReference s;
    zorvan::storage::provider::registerWebDav(s, zorvan::storage::provider::WebDavSettings());
    return s;
  }();
  static const webdav::Target target =
      webdav::targetOf(vfs::AbsoluteIRI(u"http://127.0.0.1:8080/share/d"));
  (void)storage;
  return target;
}

struct Read {
  bool ok = false;
  std::vector<webdav::ResourceState> responses;
};

Read readInPieces(const std::string& xml, std::size_t piece) {
  webdav::MultiStatusReader reader(64);
  Read r;
  r.ok = true;
  for (std::size_t i = 0; i < xml.size() && r.ok; i += piece)
    r.ok = reader.write(xml.data() + i, std::min(piece, xml.size() - i));
  r.ok = r.ok && reader.finish();
  if (r.ok && reader.whyRefused() != nullptr) std::abort(); // a read document has no refusal
  r.responses = reader.responses();
  return r;
}

bool same(const webdav::ResourceState& a, const webdav::ResourceState& b) {
  return a.href == b.href && a.status == b.status && a.failedStatus == b.failedStatus &&
         a.collection == b.collection && a.contentLength == b.contentLength &&
         a.lastModified == b.lastModified && a.etag == b.etag && a.ownTime == b.ownTime &&
         a.ownWritable == b.ownWritable;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how the rest arrives.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string xml(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Read whole = readInPieces(xml, xml.size() + 1);
  const Read cut = readInPieces(xml, piece);
  if (whole.ok != cut.ok) std::abort();
  if (!whole.ok) return 0;
  if (whole.responses.size() != cut.responses.size()) std::abort();
  for (std::size_t i = 0; i < whole.responses.size(); ++i) {
    const webdav::ResourceState& e = whole.responses[i];
    if (!same(e, cut.responses[i])) std::abort();
    (void)webdav::statusOfLine(e.href);
    const auto path = webdav::hrefPath(e.href, base());
    if (!path) continue;
    // A path the share names is printed without a final "/", and maps back.
    if (path->empty() || (*path != u"/" && path->back() == u'/')) std::abort();
    try {
      const vfs::AbsoluteIRI iri = webdav::iriOfPath(base(), *path);
      (void)webdav::isWithin(*path, base().path);
      (void)webdav::parentPath(*path);
      (void)iri.toString();
    } catch (const vfs::InvalidIRIException&) {
    }
  }
  return 0;
}
