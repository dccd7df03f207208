// SPDX-License-Identifier: Apache-2.0
// The S3 provider: each storage operation as one or a few S3 requests.
// Folders are key prefixes with an optional zero-byte marker; times set
// through the provider and the writable flag live in object metadata.

#include <zorvan/storage/s3.hpp>

#include "common/text_forms.hpp"
#include "s3/impl.hpp"
#include "s3/pending_file.hpp"
#include "s3/streams.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

namespace zorvan::storage::provider {

namespace {

using s3::Target;
using vfs::AbsoluteIRI;
using vfs::Exception;
using State = S3Provider::Impl::ObjectState;

using text::formatUtcTime;

// The whole text a time as formatUtcTime writes it.
bool parseTime(const std::string& text, boost::posix_time::ptime& time) {
  // `end` must reach the end of the text, so a valid time followed by anything else is refused.
  std::size_t end = 0;
  return text::parseUtcTime(text, time, end) && end == text.size();
}

std::string metaValue(const State& state, const char* name) {
  const auto it = state.meta.find(name);
  return it == state.meta.end() ? std::string() : it->second;
}

// The "/" after the folder's name matters: "docs/a" is within "docs", "docs2" is not. A folder is
// within itself, and everything is within the root. The length test comes first so that the index
// stays inside the key.
bool isWithin(const std::string& key, const std::string& folder) {
  if (folder.empty()) return true;
  return key == folder || (key.size() > folder.size() &&
                           key.compare(0, folder.size(), folder) == 0 && key[folder.size()] == '/');
}

} // namespace

// ---- helpers on the working part --------------------------------------------------------

namespace {

using Impl = S3Provider::Impl;

/// The object of a file or the marker of a folder, if there is one.
std::optional<State> entryObject(Impl& impl, const Target& t, bool isFolder) {
  // The bucket's root has neither an object nor a marker.
  if (t.root()) return std::nullopt;
  // For a folder, no result does not mean that it is missing: it may consist of keys alone.
  // requireEntry settles that.
  return impl.head(isFolder ? t.marker() : t);
}

void requireEntry(Impl& impl, const Target& t, bool isFolder, const std::optional<State>& object) {
  if (object) return;
  if (isFolder || t.root()) {
    if (impl.kind(t) == EntryKind::Folder) return;
  } else if (impl.kind(t) != EntryKind::None) {
    return;
  }
  throw Exception(vfs::NotFound, t.location);
}

/// Metadata headers for `meta` with `name` set to `value` (removed when
/// empty), in a copy that replaces the metadata.
std::vector<std::string> replacedMeta(const State& state, const std::string& name,
                                      const std::string& value) {
  State replaced = state;
  if (value.empty())
    replaced.meta.erase(name);
  else
    replaced.meta[name] = value;
  return Impl::metadataHeaders(replaced, true);
}

/// Sets one metadata value of an entry: a copy onto itself, or for a folder
/// without a marker a new marker.
void setMeta(Impl& impl, const Target& t, bool isFolder, const std::string& name,
             const std::string& value) {
  if (t.root())
    throw Exception(vfs::NotSupported, t.location, "The bucket's root keeps no attributes");
  const auto object = entryObject(impl, t, isFolder);
  requireEntry(impl, t, isFolder, object);
  if (!object) {
    std::vector<std::string> headers;
    if (!value.empty()) headers.push_back("x-amz-meta-" + name + ": " + value);
    impl.put(t.marker(), nullptr, 0, std::move(headers));
    return;
  }
  State state = *object;
  // The copy onto itself renews the server's time: the time it had is kept.
  if (name != kTimeMeta) Impl::keepServerTime(state);
  const Target at = isFolder ? t.marker() : t;
  impl.copyObject(at, at, replacedMeta(state, name, value));
}

void requireParentFolder(Impl& impl, const Target& t) {
  const Target parent = s3::parentOf(t);
  if (impl.kind(parent) != EntryKind::Folder)
    throw Exception(vfs::NotFound, t.location, "The folder to hold the entry does not exist");
}

/// Copies one object onto `to` by the rules of a file copy.
void copyFile(Impl& impl, const Target& from, const Target& to, ReplacementPolicy policy) {
  if (!impl.head(from)) throw Exception(vfs::NotFound, from.location);
  // Before anything here reads the destination's tag anew.
  if (policy == Replace) impl.checkUnchanged(to);
  const EntryKind there = impl.kind(to);
  if (there == EntryKind::Folder) {
    if (policy == DoNotReplace) throw Exception(vfs::AlreadyExists, to.location);
    throw Exception(vfs::NotSupported, to.location, "A folder cannot be replaced by a file");
  }
  if (there == EntryKind::File) {
    if (policy == DoNotReplace) throw Exception(vfs::AlreadyExists, to.location);
  } else {
    requireParentFolder(impl, to);
  }
  impl.copyObject(from, to, {});
}

/// Targets of every key below the folder `t`, made before anything is
/// changed: a key that cannot be addressed fails the whole operation.
std::vector<Target> targetsBelow(Impl& impl, const Target& t) {
  std::vector<Target> targets;
  for (const std::string& key : impl.allKeys(t, t.prefix()))
    targets.push_back(s3::targetOfKey(t, key));
  return targets;
}

/// Deletes `objects`, deepest keys first, markers after what lies below them.
void deleteAll(Impl& impl, std::vector<Target> objects) {
  std::sort(objects.begin(), objects.end(),
            [](const Target& a, const Target& b) { return a.object > b.object; });
  for (const Target& object : objects)
    impl.deleteObject(object);
}

/// Copies every key below the folder `from` to the same place below `to`;
/// the objects copied, source side. Every key is addressed before the
/// first copy.
std::vector<Target> copyFolder(Impl& impl, const Target& from, const Target& to,
                               ReplacementPolicy policy) {
  if (isWithin(to.key, from.key) && to.bucket == from.bucket)
    throw Exception(vfs::NotSupported, to.location, "A folder cannot be copied into itself");
  if (impl.kind(from) != EntryKind::Folder)
    throw Exception(vfs::NotFound, from.location, "Folder not found");
  const EntryKind there = impl.kind(to);
  if (there != EntryKind::None) {
    if (policy == DoNotReplace) throw Exception(vfs::AlreadyExists, to.location);
    if (there == EntryKind::File)
      throw Exception(vfs::NotSupported, to.location, "A file cannot be replaced by a folder");
    if (impl.folderState(to).entries) throw Exception(vfs::DirectoryNotEmpty, to.location);
  } else if (!to.root()) {
    requireParentFolder(impl, to);
  }
  std::vector<Target> sources = targetsBelow(impl, from);
  const std::string fromPrefix = from.prefix();
  std::vector<Target> destinations;
  bool marker = false;
  for (const Target& source : sources) {
    const std::string rest = source.object.substr(fromPrefix.size());
    marker = marker || rest.empty();
    destinations.push_back(s3::targetOfKey(to, to.prefix() + rest));
  }
  for (std::size_t i = 0; i < sources.size(); ++i)
    impl.copyObject(sources[i], destinations[i], {});
  // A folder made of keys alone still exists afterwards at its new place.
  if (!marker && !to.root()) impl.put(to.marker(), nullptr, 0, {});
  return sources;
}

/// Deletes the source of a file moved by copy. A failed DELETE reports what
/// the store holds: success when the source is gone after all (a lost
/// reply), else the failure, saying that the destination holds the file.
void removeMovedSource(Impl& impl, const Target& source, const Target& destination) {
  try {
    impl.deleteObject(source);
  } catch (const Exception& e) {
    std::optional<State> still;
    try {
      still = impl.head(source);
    } catch (...) {
      still = State(); // unknown: taken to be there
    }
    if (!still) return;
    throw Exception(e.getErrorCode(), source.location,
                    std::string(e.what()) + "; the file was copied to s3://" + destination.bucket +
                        "/" + destination.object + " and is also still at its old name");
  }
}

} // namespace

// ---- the interface -----------------------------------------------------------------------

S3Provider::S3Provider(const S3Settings& settings) : impl_(std::make_shared<Impl>(settings)) {}

// Streams share the Impl and may outlive the provider.
S3Provider::~S3Provider() = default;

std::uint32_t S3Provider::exists(const AbsoluteIRI& iri) {
  return static_cast<std::uint32_t>(impl_->kind(s3::targetOf(iri)));
}

bool S3Provider::isWritable(const AbsoluteIRI& iri, bool isFolder) {
  const Target t = s3::targetOf(iri);
  const auto object = entryObject(*impl_, t, isFolder);
  requireEntry(*impl_, t, isFolder, object);
  // An entry without an object, such as a folder without a marker, counts as writable, and so does
  // any stored value but "false".
  return !object || metaValue(*object, kWritableMeta) != "false";
}

void S3Provider::setWritable(const AbsoluteIRI& iri, bool isFolder, bool writable) {
  // Making an entry writable passes "", which removes the value.
  setMeta(*impl_, s3::targetOf(iri), isFolder, kWritableMeta, writable ? "" : "false");
}

boost::posix_time::ptime S3Provider::getLastModified(const AbsoluteIRI& iri, bool isFolder) {
  const Target t = s3::targetOf(iri);
  const auto object = entryObject(*impl_, t, isFolder);
  requireEntry(*impl_, t, isFolder, object);
  if (object) {
    boost::posix_time::ptime own;
    if (parseTime(metaValue(*object, kTimeMeta), own)) return own;
    boost::posix_time::ptime server;
    if (text::parseHttpDate(object->lastModified, server)) return server;
  }
  throw Exception(vfs::NotSupported, t.location, "No modification time is stored for the entry");
}

void S3Provider::setLastModified(const AbsoluteIRI& iri, bool isFolder,
                                 const boost::posix_time::ptime& time) {
  const Target t = s3::targetOf(iri);
  // Infinities and "not a date" are refused before any request, as they have no time to store.
  if (time.is_special()) throw Exception(vfs::NotSupported, t.location, "Not a valid time");
  setMeta(*impl_, t, isFolder, kTimeMeta, formatUtcTime(time));
}

std::uint64_t S3Provider::getSize(const AbsoluteIRI& iri) {
  const Target t = s3::targetOf(iri);
  std::optional<State> object;
  const EntryKind kind = impl_->kind(t, &object);
  if (kind == EntryKind::None) throw Exception(vfs::NotFound, t.location);
  if (kind == EntryKind::Folder)
    throw Exception(vfs::NotSupported, t.location, "A folder has no size");
  return object->size;
}

std::string S3Provider::version(const AbsoluteIRI& iri) {
  const Target t = s3::targetOf(iri);
  // One HEAD of the key; only a missing one asks more, to tell a folder.
  // The tag is not remembered: a version read for a caller is no read of
  // the provider's own.
  if (!t.root()) {
    if (const auto object = impl_->head(t, false)) {
      if (object->etag.empty())
        throw Exception(vfs::NotSupported, t.location, "The S3 server reports no entity tag");
      return object->etag;
    }
  }
  bool folder = false;
  if (t.root()) {
    folder = impl_->bucketExists(t);
  } else {
    const Impl::FolderState state = impl_->folderState(t);
    folder = state.marker || state.entries;
  }
  if (folder) throw Exception(vfs::NotSupported, t.location, "A folder has no version");
  throw Exception(vfs::NotFound, t.location);
}

void S3Provider::createFolder(const AbsoluteIRI& iri, bool recursive) {
  const Target t = s3::targetOf(iri);
  if (t.root()) {
    if (!impl_->bucketExists(t)) throw Exception(vfs::NotFound, t.location, "No such bucket");
    if (!recursive) throw Exception(vfs::AlreadyExists, t.location);
    return;
  }
  if (!recursive) {
    if (impl_->kind(t) != EntryKind::None) throw Exception(vfs::AlreadyExists, t.location);
    requireParentFolder(*impl_, t);
    impl_->put(t.marker(), nullptr, 0, {});
    return;
  }
  // Up to the deepest entry that exists, then down one level at a time.
  std::vector<Target> missing;
  Target at = t;
  for (;;) {
    const EntryKind kind = impl_->kind(at);
    if (kind == EntryKind::Folder) break;
    if (kind == EntryKind::File)
      throw Exception(missing.empty() ? vfs::AlreadyExists : vfs::NotFound, at.location,
                      "A file is in the way of the folder");
    if (at.root()) throw Exception(vfs::NotFound, t.location, "No such bucket");
    missing.push_back(at);
    at = s3::parentOf(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    impl_->put(it->marker(), nullptr, 0, {});
}

namespace {

// Lists below the folder `t`, descending into its folders by their keys
// (never by re-reading the IRIs made of them). Each folder's own prefix is
// longer than its parent's and keys are bounded, so the descent ends; an
// entry listed twice is taken once.
void listInto(Impl& impl, const Target& t, bool recursive, Impl::ListBudget& budget,
              std::set<std::u16string>& listed, std::vector<ListItem>& out) {
  const std::string prefix = t.prefix();
  std::vector<std::pair<Target, bool>> items;
  bool any = false;
  impl.forEachPage(t, prefix, true, budget, [&](Impl::Page& page) {
    for (const auto& object : page.objects) {
      any = true;
      if (object.first == prefix) continue; // the folder's own marker
      items.emplace_back(s3::targetOfKey(t, object.first), false);
    }
    for (const std::string& folder : page.prefixes) {
      any = true;
      items.emplace_back(s3::targetOfKey(t, folder), true);
    }
  });
  if (!any && !(t.root() && impl.bucketExists(t)))
    throw Exception(vfs::NotFound, t.location, "Folder not found");
  for (const auto& [item, isFolder] : items) {
    if (!listed.insert(item.location.toString()).second) continue;
    out.push_back(ListItem{item.location, isFolder});
    if (recursive && isFolder) listInto(impl, item, true, budget, listed, out);
  }
}

} // namespace

std::vector<ListItem> S3Provider::list(const AbsoluteIRI& iri, bool recursive) {
  const Target t = s3::targetOf(iri);
  if (!t.root() && impl_->head(t)) throw Exception(vfs::NotFound, t.location, "Folder not found");
  std::vector<ListItem> items;
  Impl::ListBudget budget;
  std::set<std::u16string> listed;
  listInto(*impl_, t, recursive, budget, listed, items);
  return items;
}

void S3Provider::remove(const AbsoluteIRI& iri, bool isFolder, vfs::FolderRemovalPolicy policy) {
  const Target t = s3::targetOf(iri);
  if (t.root())
    throw Exception(vfs::NotSupported, t.location, "The bucket's root cannot be removed");
  const EntryKind kind = impl_->kind(t);
  if (kind == EntryKind::None) throw Exception(vfs::NotFound, t.location);
  static_cast<void>(isFolder); // what is there decides
  if (kind == EntryKind::File) {
    impl_->deleteObject(t);
    return;
  }
  if (policy == vfs::RemoveIfEmpty) {
    if (impl_->folderState(t).entries) throw Exception(vfs::DirectoryNotEmpty, t.location);
    impl_->deleteObject(t.marker());
    return;
  }
  // Deepest keys first, the marker last: a removal cut short leaves the
  // folder in place.
  deleteAll(*impl_, targetsBelow(*impl_, t));
}

void S3Provider::copy(const AbsoluteIRI& from, const AbsoluteIRI& to, bool isFolder,
                      ReplacementPolicy policy) {
  const Target source = s3::targetOf(from);
  const Target destination = s3::targetOf(to);
  if (isFolder)
    copyFolder(*impl_, source, destination, policy);
  else
    copyFile(*impl_, source, destination, policy);
}

void S3Provider::move(const AbsoluteIRI& from, const AbsoluteIRI& to, bool isFolder,
                      ReplacementPolicy policy) {
  const Target source = s3::targetOf(from);
  const Target destination = s3::targetOf(to);
  if (source.bucket == destination.bucket && source.key == destination.key) {
    if (impl_->kind(source) == EntryKind::None) throw Exception(vfs::NotFound, source.location);
    return;
  }
  if (!isFolder) {
    // Copy, then delete: the destination holds its old or its new object at
    // every moment.
    copyFile(*impl_, source, destination, policy);
    removeMovedSource(*impl_, source, destination);
    return;
  }
  if (source.root())
    throw Exception(vfs::NotSupported, source.location, "The bucket's root cannot be moved");
  deleteAll(*impl_, copyFolder(*impl_, source, destination, policy));
}

std::unique_ptr<std::streambuf> S3Provider::openInput(const AbsoluteIRI& iri,
                                                      std::ios_base::openmode mode) {
  const Target t = s3::targetOf(iri);
  if ((mode & (std::ios_base::out | std::ios_base::app | std::ios_base::trunc)) != 0)
    throw Exception(vfs::NotSupported, t.location, "Unsupported open mode");
  std::optional<State> object;
  const EntryKind kind = impl_->kind(t, &object);
  if (kind == EntryKind::None) throw Exception(vfs::NotFound, t.location);
  if (kind == EntryKind::Folder)
    throw Exception(vfs::NotSupported, t.location, "A folder cannot be read as a file");
  // The version read is the one a later save of the key must replace.
  impl_->remember(t, object->etag);
  return std::make_unique<s3::ObjectInputBuf>(impl_, t, object->size, object->etag);
}

std::unique_ptr<std::streambuf> S3Provider::openOutput(const AbsoluteIRI& iri,
                                                       std::ios_base::openmode mode) {
  const Target t = s3::targetOf(iri);
  // A file stream opens for writing with `out` added, as the "file" provider does.
  const auto m = (mode | std::ios_base::out) & ~std::ios_base::binary;
  if (m != std::ios_base::out && m != (std::ios_base::out | std::ios_base::trunc))
    throw Exception(vfs::NotSupported, t.location, "Unsupported open mode");
  if (t.root())
    throw Exception(vfs::NotSupported, t.location, "A folder cannot be written as a file");
  std::optional<State> object;
  const EntryKind kind = impl_->kind(t, &object);
  if (kind == EntryKind::Folder)
    throw Exception(vfs::NotSupported, t.location, "A folder cannot be written as a file");
  if (kind == EntryKind::None) requireParentFolder(*impl_, t);
  // The stream replaces the version it was opened on (or a key found free).
  if (object)
    impl_->remember(t, object->etag);
  else
    impl_->forget(t);
  return std::make_unique<s3::ObjectOutputBuf>(impl_, t, kind == EntryKind::File);
}

std::unique_ptr<PendingFile> S3Provider::createPendingFile(const AbsoluteIRI& target,
                                                           const PendingFileOptions& options) {
  return s3::makePendingFile(impl_, target, options);
}

std::shared_ptr<S3Provider> registerS3(vfs::StorageSystem& storage, const S3Settings& settings) {
  auto provider = std::make_shared<S3Provider>(settings);
  storage.registerProvider(u"s3", provider);
  return provider;
}

} // namespace zorvan::storage::provider
