// SPDX-License-Identifier: Apache-2.0
// The WebDAV provider: each storage operation as one or a few WebDAV
// requests (RFC 4918). Kinds, sizes and times come from PROPFIND; what the
// protocol lacks (settable times, a writable flag) lives in dead properties
// of the library's own namespace.

#include <zorvan/storage/webdav.hpp>

#include "common/text_forms.hpp"
#include "base/error_codes.hpp"
#include "webdav/http.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"
#include "webdav/spool.hpp"
#include "webdav/streamed_upload.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace zorvan::storage::provider {

namespace {

using vfs::AbsoluteIRI;
using vfs::Exception;
using webdav::Fd;
using webdav::MultiStatusReader;
using webdav::Request;
using webdav::ResourceState;
using webdav::Response;
using webdav::Target;

const std::string kXmlContent = "Content-Type: application/xml; charset=\"utf-8\"";

const std::string kPropfindBody =
    std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                "<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"") +
    webdav::kOwnNamespace +
    "\"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/>"
    "<Z:lastmodified/><Z:writable/></D:prop></D:propfind>";

bool succeeded(const Response& r) {
  return r.transport == 0 && r.status >= 200 && r.status < 300 && r.status != 207;
}

using text::escapeXml;

// ---- times ---------------------------------------------------------------------------

using text::strongEtag;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z", then optionally " " and the entity tag
// the entry had when the time was set.
bool parseOwnTime(const std::string& text, boost::posix_time::ptime& time, std::string& etag) {
  std::size_t end = 0;
  if (!text::parseUtcTime(text, time, end)) return false;
  if (end < text.size() && text[end] == ' ') etag = text.substr(end + 1);
  return true;
}

// ---- the spool sink ------------------------------------------------------------------

class FdSink final : public webdav::BodySink {
public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const char* data, std::size_t size) override {
    if (!qel::filesystem::native::writeAll(fd_, data, size)) return false;
    written_ += size;
    return true;
  }
  std::uint64_t written() const noexcept { return written_; }

private:
  int fd_;
  std::uint64_t written_ = 0;
};

Fd newSpool(const std::string& folder, const AbsoluteIRI& location) {
  Fd fd = webdav::makeSpoolFile(folder);
  if (!fd.valid())
    throw Exception(vfs::detail::storageCodeOfErrno(errno), location,
                    "Could not create a local spool file for the transfer");
  return fd;
}

} // namespace

// ---- the provider's working part ---------------------------------------------------------

class WebDavProvider::Impl {
public:
  explicit Impl(const WebDavSettings& settings)
      : connections_(settings), spoolFolder_(settings.spoolFolder) {}

  struct Listing {
    bool missing = false;
    std::vector<ResourceState> entries;
  };

  Listing propfind(const Target& t, const std::string& url, int depth) {
    return propfindOr(t, url, depth, nullptr);
  }

  /// As propfind; a refusal that is not 207 or 404 goes into `refused` when
  /// given, instead of being thrown.
  Listing propfindOr(const Target& t, const std::string& url, int depth, Response* refused) {
    MultiStatusReader reader(connections_.limits().maxXmlDepth);
    Request request;
    request.method = "PROPFIND";
    request.url = url;
    request.headers = {depth == 0 ? "Depth: 0" : "Depth: 1", kXmlContent};
    request.body = kPropfindBody;
    request.sink = &reader;
    request.sinkStatus = 207;
    const Response r = connections_.perform(request);
    Listing listing;
    if (r.is(404)) {
      listing.missing = true;
      return listing;
    }
    // A server that wants collections addressed with a final "/".
    if (r.transport == 0 && r.status >= 300 && r.status < 400 && url.back() != '/')
      return propfindOr(t, url + "/", depth, refused);
    if (!r.is(207)) {
      if (refused && r.transport == 0) {
        *refused = r;
        return listing;
      }
      webdav::throwFailure(r, "PROPFIND", t.location);
    }
    if (!reader.finish())
      throw Exception(vfs::IOError, t.location, "The WebDAV server's reply could not be read");
    listing.entries = reader.responses();
    return listing;
  }

  /// The entry's own response among `entries`; nullptr when there is none.
  static const ResourceState* self(const Target& t, const std::vector<ResourceState>& entries,
                                   int depth) {
    for (const ResourceState& e : entries) {
      const auto path = webdav::hrefPath(e.href, t);
      if (path && *path == t.path) return &e;
    }
    return depth == 0 && entries.size() == 1 ? &entries.front() : nullptr;
  }

  /// Depth 0: the entry, or nothing when it is missing.
  std::optional<ResourceState> stat(const Target& t) {
    Response refused;
    Listing listing = propfindOr(t, t.url, 0, &refused);
    if (refused.status != 0) {
      // Some servers refuse (403, 409) a path that runs through a file
      // rather than saying it is not there: below a file, nothing is.
      if ((refused.status == 403 || refused.status == 409) && t.path != u"/") {
        const Target parent = webdav::targetOf(webdav::iriOfPath(t, webdav::parentPath(t.path)));
        std::optional<ResourceState> holder;
        try {
          holder = stat(parent);
        } catch (const Exception&) {
          webdav::throwFailure(refused, "PROPFIND", t.location);
        }
        if (!holder || !holder->collection) return std::nullopt;
      }
      webdav::throwFailure(refused, "PROPFIND", t.location);
    }
    if (listing.missing) return std::nullopt;
    const ResourceState* e = self(t, listing.entries, 0);
    if (!e)
      throw Exception(vfs::IOError, t.location, "The WebDAV server did not describe the entry");
    if (e->status != 0 && (e->status < 200 || e->status >= 300)) {
      if (e->status == 404) return std::nullopt;
      webdav::throwFailure(Response{0, e->status, 0}, "PROPFIND", t.location);
    }
    return *e;
  }

  ResourceState existing(const Target& t) {
    auto e = stat(t);
    if (!e) throw Exception(vfs::NotFound, t.location);
    return *e;
  }

  /// Direct children of the folder `t` (kind known), or NotFound for
  /// anything that is not a folder.
  std::vector<ListItem> children(const Target& t) {
    Listing listing = propfind(t, webdav::collectionUrl(t), 1);
    const ResourceState* me = listing.missing ? nullptr : self(t, listing.entries, 1);
    if (listing.missing || (me && !me->collection))
      throw Exception(vfs::NotFound, t.location, "Folder not found");
    std::vector<ListItem> items;
    for (const ResourceState& e : listing.entries) {
      const auto path = webdav::hrefPath(e.href, t);
      // Only entries directly below the folder: a server may describe more.
      if (!path || *path == t.path || webdav::parentPath(*path) != t.path) continue;
      items.push_back(ListItem{webdav::iriOfPath(t, *path), e.collection});
    }
    return items;
  }

  void listInto(const Target& t, bool recursive, std::vector<ListItem>& out) {
    for (ListItem& item : children(t)) {
      const bool descend = recursive && item.isFolder;
      out.push_back(item);
      if (descend) listInto(webdav::targetOf(item.iri), true, out);
    }
  }

  /// Stores dead properties. A server that keeps none (PROPPATCH refused
  /// as a method with 403, 405 or 501, or our property refused with 403)
  /// is NotSupported, so that callers can tell it from a failure.
  void proppatch(const Target& t, bool isFolder, const std::string& update) {
    MultiStatusReader reader(connections_.limits().maxXmlDepth);
    Request request;
    request.method = "PROPPATCH";
    request.url = isFolder ? webdav::collectionUrl(t) : t.url;
    request.headers = {kXmlContent};
    request.body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                               "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"") +
                   webdav::kOwnNamespace + "\">" + update + "</D:propertyupdate>";
    request.sink = &reader;
    request.sinkStatus = 207;
    const Response r = connections_.perform(request);
    if (succeeded(r)) return;
    if (r.is(403) || r.is(405) || r.is(501))
      webdav::throwFailure(r, "PROPPATCH", t.location, vfs::NotSupported);
    if (!r.is(207)) webdav::throwFailure(r, "PROPPATCH", t.location);
    if (!reader.finish())
      throw Exception(vfs::IOError, t.location, "The WebDAV server's reply could not be read");
    for (const ResourceState& e : reader.responses()) {
      if (e.failedStatus == 403)
        webdav::throwFailure(Response{0, 403, 0}, "PROPPATCH", t.location, vfs::NotSupported);
    }
    throwFirstFailure(reader, "PROPPATCH", t.location, "Properties were not stored");
  }

  // A 207 reply to a request on one entry: any member that failed fails it.
  static void throwFirstFailure(const MultiStatusReader& reader, const char* method,
                                const AbsoluteIRI& location, const char* what) {
    for (const ResourceState& e : reader.responses()) {
      long status = e.failedStatus;
      if (status == 0 && e.status != 0 && (e.status < 200 || e.status >= 300)) status = e.status;
      if (status == 0) continue;
      const vfs::ErrorCode code = webdav::errorCodeOfStatus(status);
      throw Exception(code, location,
                      std::string(what) + ": " + vfs::detail::defaultMessage(code) + " (" + method +
                          ": HTTP " + std::to_string(status) + ")");
    }
  }

  Response mkcol(const Target& t) {
    Request request;
    request.method = "MKCOL";
    request.url = webdav::collectionUrl(t);
    return connections_.perform(request);
  }

  void createOne(const Target& t) {
    const Response r = mkcol(t);
    if (succeeded(r)) return;
    // 405: something is there already. A file there may also read as a
    // missing folder (404, 409) at the collection's URL.
    bool taken = r.is(405);
    if (r.is(404) || r.is(409)) taken = stat(t).has_value();
    webdav::throwFailure(r, "MKCOL", t.location, taken ? vfs::AlreadyExists : -1);
  }

  void createRecursive(const Target& t) {
    // Up to the deepest entry that exists, then down one level at a time.
    std::vector<Target> missing;
    Target at = t;
    for (;;) {
      const auto e = stat(at);
      if (e) {
        if (!e->collection)
          throw Exception(missing.empty() ? vfs::AlreadyExists : vfs::NotFound, at.location,
                          "A file is in the way of the folder");
        break;
      }
      missing.push_back(at);
      if (at.path == u"/")
        throw Exception(vfs::NotFound, t.location, "The share has no root folder");
      at = webdav::targetOf(webdav::iriOfPath(at, webdav::parentPath(at.path)));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const Response r = mkcol(*it);
      if (succeeded(r)) continue;
      // Made meanwhile by someone else: fine, if it is a folder.
      if (r.is(405)) {
        const auto e = stat(*it);
        if (e && e->collection) continue;
      }
      webdav::throwFailure(r, "MKCOL", it->location, r.is(405) ? vfs::AlreadyExists : -1);
    }
  }

  void deleteEntry(const Target& t, bool isCollection) {
    MultiStatusReader reader(connections_.limits().maxXmlDepth);
    Request request;
    request.method = "DELETE";
    request.url = isCollection ? webdav::collectionUrl(t) : t.url;
    request.headers = {"Depth: infinity"};
    request.sink = &reader;
    request.sinkStatus = 207;
    const Response r = connections_.perform(request);
    if (succeeded(r)) return;
    if (!r.is(207)) webdav::throwFailure(r, "DELETE", t.location);
    // Some members could not be removed; the rest are gone.
    if (reader.finish()) throwFirstFailure(reader, "DELETE", t.location, "Removed only in part");
    throw Exception(vfs::IOError, t.location, "Removed only in part (DELETE: HTTP 207)");
  }

  void transfer(const char* method, const Target& from, const Target& to, bool isFolder,
                bool overwrite) {
    MultiStatusReader reader(connections_.limits().maxXmlDepth);
    Request request;
    request.method = method;
    request.url = isFolder ? webdav::collectionUrl(from) : from.url;
    request.headers = {"Destination: " + (isFolder ? webdav::collectionUrl(to) : to.url),
                       overwrite ? "Overwrite: T" : "Overwrite: F", "Depth: infinity"};
    request.sink = &reader;
    request.sinkStatus = 207;
    const Response r = connections_.perform(request);
    if (succeeded(r)) return;
    if (r.is(207)) {
      if (reader.finish()) throwFirstFailure(reader, method, to.location, "Done only in part");
      throw Exception(vfs::IOError, to.location,
                      std::string("Done only in part (") + method + ": HTTP 207)");
    }
    if (r.is(404)) webdav::throwFailure(r, method, from.location);
    // 502: the destination is on another server.
    webdav::throwFailure(r, method, to.location, r.is(502) ? vfs::NotSupported : -1);
  }

  void deleteQuietly(const Target& t, bool isCollection) noexcept {
    try {
      deleteEntry(t, isCollection);
    } catch (...) {
      // Cleaning up after a failure must not hide that failure.
    }
  }

  Target stagingBeside(const Target& t) {
    const std::string random = qel::filesystem::native::randomHexName();
    if (random.empty())
      throw Exception(vfs::detail::storageCodeOfErrno(errno), t.location,
                      "No random name for a staging file");
    const std::string name = "." + random + ".tmp";
    const std::u16string parent = webdav::parentPath(t.path);
    std::u16string path = parent == u"/" ? std::u16string(u"/") : parent + u"/";
    path.append(name.begin(), name.end());
    return webdav::targetOf(webdav::iriOfPath(t, path));
  }

  /// Downloads the file into `fd`; the number of bytes.
  std::uint64_t download(const Target& t, int fd) {
    FdSink sink(fd);
    Request request;
    request.method = "GET";
    request.url = t.url;
    request.sink = &sink;
    request.sinkStatus = 200;
    request.download = true;
    const Response r = connections_.perform(request);
    if (!r.is(200) || r.transport != 0) webdav::throwFailure(r, "GET", t.location);
    return sink.written();
  }

  void upload(const Target& t, int fd, std::uint64_t size) {
    Request request;
    request.method = "PUT";
    request.url = t.url;
    request.headers = {"Content-Type: application/octet-stream"};
    request.uploadFd = fd;
    request.uploadSize = size;
    const Response r = connections_.perform(request);
    if (!succeeded(r)) webdav::throwFailure(r, "PUT", t.location);
    checkStoredSize(t, size);
  }

  /// WebDAV carries no checksum that a server must check, and a server may
  /// answer a PUT with success having stored only part of the body: the
  /// size it then reports must be the size sent, so that a save never goes
  /// on to install a torn file. A server that reports no size is taken at
  /// its word.
  void checkStoredSize(const Target& t, std::uint64_t size) {
    checkStoredSize(t, size, t.location);
  }
  /// As above, the failure naming `shown`.
  void checkStoredSize(const Target& t, std::uint64_t size, const AbsoluteIRI& shown) {
    const auto stored = stat(t);
    const bool file = stored && !stored->collection;
    if (file && (!stored->contentLength || *stored->contentLength == size)) return;
    const std::string held =
        file ? std::to_string(*stored->contentLength) + " of " + std::to_string(size) + " bytes"
             : std::string("no file");
    throw Exception(vfs::IOError, shown,
                    "The WebDAV server stored " + held + " (PUT: success reported)");
  }

  webdav::Connections connections_;
  std::string spoolFolder_;
  /// False once the server was seen to judge an If header's list tagged
  /// with a MOVE's destination against something else (lighttpd judges
  /// every list by the source): a save then checks the destination's
  /// entity tag just before its MOVE instead.
  std::atomic<bool> destinationConditions_{true};
};

// ---- the interface -----------------------------------------------------------------------

namespace {

Target targetFor(const AbsoluteIRI& iri) {
  return webdav::targetOf(iri);
}

} // namespace

WebDavProvider::WebDavProvider(const WebDavSettings& settings)
    : impl_(std::make_shared<Impl>(settings)) {}

WebDavProvider::~WebDavProvider() = default;

std::uint32_t WebDavProvider::exists(const AbsoluteIRI& iri) {
  const auto e = impl_->stat(targetFor(iri));
  const EntryKind kind = !e ? EntryKind::None : e->collection ? EntryKind::Folder : EntryKind::File;
  return static_cast<std::uint32_t>(kind);
}

bool WebDavProvider::isWritable(const AbsoluteIRI& iri, bool) {
  const ResourceState e = impl_->existing(targetFor(iri));
  return !(e.ownWritable && *e.ownWritable == "false");
}

void WebDavProvider::setWritable(const AbsoluteIRI& iri, bool isFolder, bool writable) {
  const Target t = targetFor(iri);
  impl_->existing(t);
  try {
    impl_->proppatch(t, isFolder,
                     writable ? "<D:remove><D:prop><Z:writable/></D:prop></D:remove>"
                              : "<D:set><D:prop><Z:writable>false</Z:writable></D:prop></D:set>");
  } catch (const Exception& e) {
    // Without dead properties nothing can mark the entry read-only: it is
    // writable as far as the provider can tell, which is what was asked.
    if (!writable || e.getErrorCode() != vfs::NotSupported) throw;
  }
}

namespace {

/// The entry's last-modified time as the provider shows it: its own time
/// while it holds, else the server's; nullopt when there is neither.
std::optional<boost::posix_time::ptime> shownTime(const ResourceState& e) {
  if (e.ownTime) {
    boost::posix_time::ptime own;
    std::string etag;
    // A file's own time holds until its content changes; a folder's entity
    // tag changes with the state the server keeps in it, so its own time
    // always holds.
    if (parseOwnTime(*e.ownTime, own, etag) &&
        (e.collection || etag.empty() || (e.etag && strongEtag(*e.etag) == etag)))
      return own;
  }
  boost::posix_time::ptime server;
  if (e.lastModified && text::parseHttpDate(*e.lastModified, server)) return server;
  return std::nullopt;
}

} // namespace

boost::posix_time::ptime WebDavProvider::getLastModified(const AbsoluteIRI& iri, bool) {
  const Target t = targetFor(iri);
  if (const auto time = shownTime(impl_->existing(t))) return *time;
  throw Exception(vfs::NotSupported, t.location, "The WebDAV server reports no modification time");
}

void WebDavProvider::setLastModified(const AbsoluteIRI& iri, bool isFolder,
                                     const boost::posix_time::ptime& time) {
  const Target t = targetFor(iri);
  if (time.is_special()) throw Exception(vfs::NotSupported, t.location, "Not a valid time");
  const ResourceState e = impl_->existing(t);
  // A file's own time is bound to its entity tag; without one it could not
  // tell new content from old, and the server's time is all there is.
  if (!e.collection && !e.etag)
    throw Exception(vfs::NotSupported, t.location,
                    "The WebDAV server reports no entity tag: the time is the server's");
  std::string value = text::formatUtcTime(time);
  if (!e.collection) value += " " + strongEtag(*e.etag);
  impl_->proppatch(t, isFolder || e.collection,
                   "<D:set><D:prop><Z:lastmodified>" + escapeXml(value) +
                       "</Z:lastmodified></D:prop></D:set>");
}

std::uint64_t WebDavProvider::getSize(const AbsoluteIRI& iri) {
  const Target t = targetFor(iri);
  const ResourceState e = impl_->existing(t);
  if (e.collection) return 0;
  if (!e.contentLength)
    throw Exception(vfs::NotSupported, t.location, "The WebDAV server reports no size");
  return *e.contentLength;
}

std::string WebDavProvider::version(const AbsoluteIRI& iri) {
  const Target t = targetFor(iri);
  const ResourceState e = impl_->existing(t);
  if (e.collection) throw Exception(vfs::NotSupported, t.location, "A folder has no version");
  if (!e.etag || e.etag->empty())
    throw Exception(vfs::NotSupported, t.location, "The WebDAV server reports no entity tag");
  return *e.etag;
}

void WebDavProvider::createFolder(const AbsoluteIRI& iri, bool recursive) {
  const Target t = targetFor(iri);
  if (recursive)
    impl_->createRecursive(t);
  else
    impl_->createOne(t);
}

std::vector<ListItem> WebDavProvider::list(const AbsoluteIRI& iri, bool recursive) {
  std::vector<ListItem> items;
  impl_->listInto(targetFor(iri), recursive, items);
  return items;
}

void WebDavProvider::remove(const AbsoluteIRI& iri, bool isFolder,
                            vfs::FolderRemovalPolicy policy) {
  const Target t = targetFor(iri);
  if (policy == vfs::RemoveRecursive) {
    impl_->deleteEntry(t, isFolder);
    return;
  }
  // DELETE takes a collection with everything in it: look first.
  Impl::Listing listing = impl_->propfind(t, isFolder ? webdav::collectionUrl(t) : t.url, 1);
  const ResourceState* me = listing.missing ? nullptr : Impl::self(t, listing.entries, 1);
  if (!me) throw Exception(vfs::NotFound, t.location);
  if (me->collection) {
    for (const ResourceState& e : listing.entries) {
      const auto path = webdav::hrefPath(e.href, t);
      if (path && *path != t.path) throw Exception(vfs::DirectoryNotEmpty, t.location);
    }
  }
  impl_->deleteEntry(t, me->collection);
}

void WebDavProvider::copy(const AbsoluteIRI& from, const AbsoluteIRI& to, bool isFolder,
                          ReplacementPolicy policy) {
  const Target source = targetFor(from);
  const Target destination = targetFor(to);
  if (!isFolder) {
    if (policy == Replace) {
      const auto existing = impl_->stat(destination);
      if (existing && existing->collection)
        throw Exception(vfs::NotSupported, destination.location,
                        "A folder cannot be replaced by a file");
    }
    impl_->transfer("COPY", source, destination, false, policy == Replace);
    return;
  }
  if (webdav::isWithin(destination.path, source.path))
    throw Exception(vfs::NotSupported, destination.location,
                    "A folder cannot be copied into itself");
  const auto existing = impl_->stat(destination);
  if (!existing) {
    try {
      impl_->transfer("COPY", source, destination, true, false);
    } catch (const Exception& e) {
      // A copy that failed part-way leaves a partial folder of our own.
      if (e.getErrorCode() != vfs::AlreadyExists && impl_->stat(destination))
        impl_->deleteQuietly(destination, true);
      throw;
    }
    return;
  }
  if (policy == DoNotReplace) throw Exception(vfs::AlreadyExists, destination.location);
  if (webdav::isWithin(source.path, destination.path))
    throw Exception(vfs::NotSupported, destination.location,
                    "A folder cannot replace a folder that holds it");
  // Beside the destination first, so that a failed copy leaves it in place.
  // The old folder is then moved aside rather than overwritten: a MOVE
  // with Overwrite onto a folder must replace it whole (RFC 4918, 9.9.3),
  // but not every server does, and a merge would keep stale entries.
  const Target staged = impl_->stagingBeside(destination);
  try {
    impl_->transfer("COPY", source, staged, true, false);
  } catch (...) {
    impl_->deleteQuietly(staged, true);
    throw;
  }
  const Target aside = impl_->stagingBeside(destination);
  try {
    impl_->transfer("MOVE", destination, aside, true, false);
  } catch (...) {
    impl_->deleteQuietly(staged, true);
    throw;
  }
  try {
    impl_->transfer("MOVE", staged, destination, true, false);
  } catch (...) {
    try {
      impl_->transfer("MOVE", aside, destination, true, false);
    } catch (...) {
      // The old folder stays under the name aside; the failure is reported.
    }
    impl_->deleteQuietly(staged, true);
    throw;
  }
  impl_->deleteQuietly(aside, true);
}

void WebDavProvider::move(const AbsoluteIRI& from, const AbsoluteIRI& to, bool isFolder,
                          ReplacementPolicy policy) {
  const Target source = targetFor(from);
  const Target destination = targetFor(to);
  if (from == to) {
    impl_->existing(source); // as a rename onto itself: nothing to do
    return;
  }
  if (isFolder && webdav::isWithin(destination.path, source.path))
    throw Exception(vfs::InvalidArgument, destination.location,
                    "A folder cannot be moved into itself");
  if (policy == Replace) {
    // As a rename: a file, or an empty folder, may be replaced; MOVE with
    // Overwrite would delete a full folder along with its content.
    Impl::Listing listing = impl_->propfind(destination, destination.url, 1);
    const ResourceState* there =
        listing.missing ? nullptr : Impl::self(destination, listing.entries, 1);
    if (there && there->collection) {
      if (!isFolder)
        throw Exception(vfs::NotSupported, destination.location,
                        "A folder cannot be replaced by a file");
      for (const ResourceState& e : listing.entries) {
        const auto path = webdav::hrefPath(e.href, destination);
        if (path && *path != destination.path)
          throw Exception(vfs::DirectoryNotEmpty, destination.location);
      }
    } else if (there && isFolder) {
      throw Exception(vfs::NotAFolder, destination.location, "A folder cannot replace a file");
    }
  }
  impl_->transfer("MOVE", source, destination, isFolder, policy == Replace);
}

std::unique_ptr<std::streambuf> WebDavProvider::openInput(const AbsoluteIRI& iri,
                                                          std::ios_base::openmode mode) {
  const Target t = targetFor(iri);
  if ((mode & (std::ios_base::out | std::ios_base::app | std::ios_base::trunc)) != 0)
    throw Exception(vfs::NotSupported, t.location, "Unsupported open mode");
  const ResourceState e = impl_->existing(t);
  if (e.collection)
    throw Exception(vfs::NotSupported, t.location, "A folder cannot be read as a file");
  Fd spool = newSpool(impl_->spoolFolder_, t.location);
  impl_->download(t, spool.get());
  return std::make_unique<webdav::SpoolInputBuf>(std::move(spool));
}

std::unique_ptr<std::streambuf> WebDavProvider::openOutput(const AbsoluteIRI& iri,
                                                           std::ios_base::openmode mode) {
  const Target t = targetFor(iri);
  // A file stream opens for writing with `out` added, as the "file" provider does.
  const auto m = (mode | std::ios_base::out) & ~std::ios_base::binary;
  const auto out = std::ios_base::out;
  const auto app = std::ios_base::app;
  if (m != out && m != (out | std::ios_base::trunc) && m != (out | app))
    throw Exception(vfs::NotSupported, t.location, "Unsupported open mode");
  const bool append = (m & app) != 0;

  const auto existing = impl_->stat(t);
  if (existing && existing->collection)
    throw Exception(vfs::NotSupported, t.location, "A folder cannot be written as a file");
  if (!existing) {
    const Target parent = webdav::targetOf(webdav::iriOfPath(t, webdav::parentPath(t.path)));
    const auto folder = impl_->stat(parent);
    if (!folder || !folder->collection)
      throw Exception(vfs::NotFound, t.location, "The folder to hold the file does not exist");
  }
  Fd spool = newSpool(impl_->spoolFolder_, t.location);
  std::uint64_t size = 0;
  if (append && existing) size = impl_->download(t, spool.get());
  std::shared_ptr<Impl> impl = impl_;
  return std::make_unique<webdav::SpoolOutputBuf>(
      std::move(spool), size, append, !append || !existing, t.location,
      [impl, t](int fd, std::uint64_t bytes) { impl->upload(t, fd, bytes); });
}

// ---- the pending file of a safe save -------------------------------------------------

namespace {

const char* const kChangedText = vfs::detail::kChangedSinceReadText;

/// Whether two entity tags name one version: Apache marks a tag weak for
/// the first second after a write, and drops the mark later.
bool sameTag(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || strongEtag(*a) == strongEtag(*b));
}

/// Content up to this size is sent with its length; larger content streams
/// to the server as it is written, in one PUT of unknown length.
constexpr std::size_t kHeldBytes = std::size_t{8} * 1024 * 1024;

/// An If header (RFC 4918, 10.4) that holds while `t` has the entity tag
/// `etag`: the list is tagged with `t`, so it speaks of `t` whichever
/// resource the request names (a MOVE's destination, a COPY's source).
std::string ifTagged(const Target& t, const std::string& etag) {
  return "If: <" + t.url + "> ([" + etag + "])";
}

/// A save of one file: the content goes in one PUT to a staging name beside
/// the target (small content with its length, large content streamed as it
/// is written), its stored size checked; a backup is one COPY of the
/// old version, and the install one MOVE with Overwrite onto the target.
/// Both hold only while the target still has the entity tag read when the
/// save began (a new target: while there is still none), so that another
/// client's change in between fails the save with Changed and replaces
/// nothing. Whatever the save put on the server and could not remove is
/// named in its failure.
class WebDavPendingFile final : public PendingFile {
public:
  using Impl = WebDavProvider::Impl;

  WebDavPendingFile(std::shared_ptr<Impl> impl, const AbsoluteIRI& target,
                    const PendingFileOptions& options)
      : impl_(std::move(impl)), target_(webdav::targetOf(target)), replaced_(target) {
    // One PROPFIND tells all a save needs: kind, version, flag and time.
    if (auto old = impl_->stat(target_)) {
      if (old->collection)
        throw Exception(vfs::NotSupported, target_.location,
                        "A folder cannot be replaced by a file");
      old_ = std::move(old);
    }
    // The version the caller read must be the one there now; from here on
    // the COPY and the MOVE hold it as their condition.
    if (!options.expectedVersion.empty()) {
      if (old_ && !old_->etag)
        throw Exception(vfs::NotSupported, target_.location,
                        "The WebDAV server reports no entity tag");
      if (!old_ || !sameTag(old_->etag, options.expectedVersion))
        throw Exception(vfs::Changed, target_.location, kChangedText);
    }
    staging_ = impl_->stagingBeside(target_);
    buffer_ = std::make_unique<webdav::StreamingOutputBuf>(
        kHeldBytes, target_.location, [this](webdav::BlockChannel& body) { put(&body); });
  }

  ~WebDavPendingFile() override {
    buffer_.reset(); // ends a PUT still running
    if (staged_ && !installed_) impl_->deleteQuietly(staging_, false);
  }

  std::streambuf& buffer() override { return *buffer_; }
  const AbsoluteIRI& replaced() const override { return replaced_; }
  bool replacesFile() const override { return old_.has_value(); }

  void finish() override {
    try {
      if (buffer_->streaming())
        buffer_->finishStream();
      else if (buffer_->pubsync() != 0)
        buffer_->finishStream(); // throws the failed write's reason
      else
        put(nullptr);
      size_ = buffer_->size();
      impl_->checkStoredSize(staging_, size_, target_.location);
      // The flag lives in a dead property of the file, which its MOVE takes along.
      if (old_ && old_->ownWritable && *old_->ownWritable == "false")
        impl_->proppatch(staging_, false,
                         "<D:set><D:prop><Z:writable>false</Z:writable></D:prop></D:set>");
    } catch (const Exception& e) {
      throwAfterCleanUp(e);
    }
  }

  void keepBackup(const AbsoluteIRI& backup) override {
    const Target b = webdav::targetOf(backup);
    Request request;
    request.method = "COPY";
    request.url = target_.url;
    request.headers = {"Destination: " + b.url, "Overwrite: T", "Depth: 0"};
    if (const auto tag = expectedTag()) request.headers.push_back(ifTagged(target_, *tag));
    Response r = impl_->connections_.perform(request);
    // A COPY with Overwrite onto one name does the same however often it
    // runs: after a lost reply it is sent once more, so that the copy made
    // meanwhile is never left under a name the save then moves past.
    if (r.transport != 0) r = impl_->connections_.perform(request);
    if (r.is(412)) throw Exception(vfs::Changed, target_.location, kChangedText);
    if (!succeeded(r)) webdav::throwFailure(r, "COPY", b.location);
    // The copy has a new entity tag, which the old one's own time was
    // bound to: the backup keeps the old time unbound.
    const auto time = shownTime(*old_);
    if (!time) return;
    const std::string update = "<D:set><D:prop><Z:lastmodified>" +
                               escapeXml(text::formatUtcTime(*time)) +
                               "</Z:lastmodified></D:prop></D:set>";
    // Setting a property is the same however often it runs: one more try
    // after a failure (a lost reply) before the backup counts as failed.
    for (int attempt = 1;; ++attempt) {
      try {
        impl_->proppatch(b, false, update);
        return;
      } catch (const Exception& e) {
        // A share without dead properties still keeps the old content,
        // which is what a backup is for.
        if (e.getErrorCode() == vfs::NotSupported) return;
        if (attempt == 2) throw;
      }
    }
  }

  void install() override {
    try {
      const bool conditional = expectedTag() && impl_->destinationConditions_;
      if (expectedTag() && !conditional) checkUnchanged();
      move(conditional);
    } catch (const Exception& e) {
      if (installed_) throw;
      throwAfterCleanUp(e);
    }
  }

  bool installed() const noexcept override { return installed_; }

private:
  /// The version the target must still have: the entity tag read when the
  /// save began (the caller's expected version, where one was given, was
  /// that same version then); nullopt for a new target, or a server that
  /// reports no entity tags.
  std::optional<std::string> expectedTag() const { return old_ ? old_->etag : std::nullopt; }

  /// Where the server takes no condition on a MOVE's destination: the
  /// target's tag just before the MOVE (another client may still write in
  /// between).
  void checkUnchanged() {
    const auto now = impl_->stat(target_);
    if (!now || now->collection || !sameTag(now->etag, expectedTag()))
      throw Exception(vfs::Changed, target_.location, kChangedText);
  }

  /// The PUT of the content: streamed from `body`, or what the buffer holds.
  void put(http::BodySource* body) {
    Request request;
    request.method = "PUT";
    request.url = staging_.url;
    request.headers = {"Content-Type: application/octet-stream"};
    if (body)
      request.uploadSource = body;
    else
      request.body = buffer_->held();
    staged_ = true; // a failed PUT may still have stored a part
    const Response r = impl_->connections_.perform(request);
    if (!succeeded(r)) webdav::throwFailure(r, "PUT", target_.location);
  }

  /// `resent`: this MOVE follows one whose reply was lost and that the
  /// store showed had not been done.
  void move(bool conditional, bool resent = false) {
    Request request;
    request.method = "MOVE";
    request.url = staging_.url;
    // A new target must still be missing: Overwrite F.
    request.headers = {"Destination: " + target_.url, old_ ? "Overwrite: T" : "Overwrite: F",
                       "Depth: infinity"};
    if (conditional) request.headers.push_back(ifTagged(target_, *expectedTag()));
    const Response r = impl_->connections_.perform(request);
    if (succeeded(r)) {
      installed_ = true;
      return;
    }
    if (r.transport != 0) {
      if (!resolveLostReply(r, !resent)) return;
      move(conditional, true);
      return;
    }
    if (r.is(412)) {
      // The target changed, or the server judged the list by the staging
      // file: the target's own tag tells.
      const auto now = impl_->stat(target_);
      if (conditional && now && !now->collection && sameTag(now->etag, expectedTag())) {
        impl_->destinationConditions_ = false;
        move(false);
        return;
      }
      throw Exception(vfs::Changed, target_.location, kChangedText);
    }
    webdav::throwFailure(r, "MOVE", target_.location);
  }

  /// The MOVE went out and no reply came back: the store says what
  /// happened. True when the MOVE was not done and, `mayResend`, can be
  /// sent once more (the staging file and the old target are as they were).
  bool resolveLostReply(const Response& lost, bool mayResend) {
    std::optional<ResourceState> staged;
    std::optional<ResourceState> now;
    try {
      staged = impl_->stat(staging_);
      now = impl_->stat(target_);
    } catch (const Exception&) {
      throw Exception(vfs::IOError, target_.location,
                      "The reply to the MOVE was lost and the server cannot be asked whether "
                      "the file was replaced");
    }
    const bool newContent = now && !now->collection &&
                            (!now->contentLength || *now->contentLength == size_) &&
                            (!old_ || !old_->etag || !sameTag(now->etag, old_->etag));
    if (!staged && newContent) {
      installed_ = true; // replaced, only the reply went missing
      return false;
    }
    const bool asBefore =
        old_ ? now && !now->collection && sameTag(now->etag, old_->etag) : !now.has_value();
    if (staged && asBefore && mayResend) return true;
    if (staged) webdav::throwFailure(lost, "MOVE", target_.location);
    throw Exception(vfs::IOError, target_.location,
                    "The reply to the MOVE was lost and the file on the server is neither the "
                    "old one nor the new one");
  }

  /// Removes `t`; false when it may still be there.
  bool removed(const Target& t) noexcept {
    try {
      impl_->deleteEntry(t, false);
      return true;
    } catch (const Exception& e) {
      return e.getErrorCode() == vfs::NotFound;
    } catch (...) {
      return false;
    }
  }

  /// Removes the staging file, then throws `e`, naming the staging file
  /// when it may still be there. A backup stays, as a local save's does:
  /// it holds the old content, which is still the target's. Called only
  /// from the handler of `e`, which a bare throw sends on as it is.
  [[noreturn]] void throwAfterCleanUp(const Exception& e) {
    if (staged_) staged_ = !removed(staging_);
    if (!staged_) throw;
    throw Exception(e.getErrorCode(), e.getLocation(),
                    std::string(e.what()) + "; left on the server: " + staging_.url);
  }

  std::shared_ptr<Impl> impl_;
  Target target_;
  AbsoluteIRI replaced_;
  std::optional<ResourceState> old_;
  Target staging_;
  std::unique_ptr<webdav::StreamingOutputBuf> buffer_;
  std::uint64_t size_ = 0;
  std::atomic<bool> staged_{false}; // also set by the thread of a streamed PUT
  bool installed_ = false;
};

} // namespace

std::unique_ptr<PendingFile> WebDavProvider::createPendingFile(const AbsoluteIRI& target,
                                                               const PendingFileOptions& options) {
  return std::make_unique<WebDavPendingFile>(impl_, target, options);
}

std::shared_ptr<WebDavProvider> registerWebDav(vfs::StorageSystem& storage,
                                               const WebDavSettings& settings) {
  auto provider = std::make_shared<WebDavProvider>(settings);
  storage.registerProvider(u"http", provider);
  storage.registerProvider(u"https", provider);
  return provider;
}

} // namespace zorvan::storage::provider
