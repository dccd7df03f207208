// SPDX-License-Identifier: Apache-2.0
// Files and folders of a storage system; every call goes to the provider of
// the entry's scheme.

#include "platform/storage/entries.hpp"

#include "platform/storage/errors.hpp"
#include "platform/storage/iri.hpp"

#include <zorvan/storage/provider.hpp>

#include <algorithm>

namespace zorvan::storage {

namespace provider {

// Forwards operations on files and folders to the provider that the entry's storage system returns
// for the scheme of its IRI. Free functions unpack the file-or-folder variant into a view, find
// the provider and pass on the IRI, mostly with a folder flag; listings come back as plain items
// and become entries bound to the same storage system. Copy and move first require one provider
// for both ends and refuse some requests themselves. The version defined here is what a provider
// gets when it does not override it.
std::string Provider::version(const vfs::AbsoluteIRI& iri) {
  throw vfs::Exception(vfs::NotSupported, iri, "The storage keeps no versions of its files");
}

} // namespace provider

namespace vfs {

namespace {

// An empty IRI is refused before its scheme is read, so the operations that come through here
// report it as InvalidIRIException whatever the storage system is.
std::shared_ptr<provider::Provider> providerOf(const AbsoluteIRI& iri,
                                               const StorageSystemReference& storage) {
  if (iri.empty()) throw InvalidIRIException(u"");
  return storage.getProvider(iri.getScheme());
}

// Borrows the IRI and the storage reference instead of owning them, so a view must not outlive the
// entry it was made from. The callers here use it within a single call.
struct EntryView {
  const AbsoluteIRI& iri;
  const StorageSystemReference& storage;
  bool isFolder;
};

// The pointer form of boost::get gives null when the entry is not a File; the reference form then
// takes the Folder.
EntryView viewOf(const FileOrFolder& entry) {
  if (const File* file = boost::get<File>(&entry))
    return {file->getIRI(), file->getStorageSystem(), false};
  const Folder& folder = boost::get<Folder>(entry);
  return {folder.getIRI(), folder.getStorageSystem(), true};
}

// Keeps the provider's order and gives each entry the storage system of the listed folder, so
// later calls on an entry go back to that same system.
FolderListing<ListEntry> toListing(const std::vector<provider::ListItem>& items,
                                   const StorageSystemReference& storage) {
  std::vector<ListEntry> entries;
  entries.reserve(items.size());
  for (const provider::ListItem& item : items) {
    if (item.isFolder)
      entries.emplace_back(FileOrFolder(Folder(item.iri, storage)));
    else
      entries.emplace_back(FileOrFolder(File(item.iri, storage)));
  }
  return FolderListing<ListEntry>(std::move(entries));
}

// Copy and move stay inside one provider of one storage system.
std::shared_ptr<provider::Provider> sharedProvider(const EntryView& from, const EntryView& to) {
  if (!from.storage.isSameSystem(to.storage))
    throw Exception(NotSupported, to.iri,
                    "Source and destination are in different storage systems");
  // Providers are compared by identity, not by scheme: two schemes served by the same provider
  // object pass.
  auto source = providerOf(from.iri, from.storage);
  if (providerOf(to.iri, to.storage) != source)
    throw Exception(NotSupported, to.iri,
                    "Source and destination are served by different providers");
  return source;
}

// True when `inner` lies strictly below the folder `outer` (printed forms).
bool isBelow(const AbsoluteIRI& inner, const AbsoluteIRI& outer) {
  std::u16string folder = outer.toString();
  if (folder.empty()) return false;
  if (folder.back() != u'/') folder.push_back(u'/');
  const std::u16string text = inner.toString();
  return text.size() > folder.size() && text.compare(0, folder.size(), folder) == 0;
}

// What no provider may do with a folder, refused with one code whichever
// provider serves it: moving it into itself, or over a file.
void refuseFolderMove(const EntryView& from, const EntryView& to, provider::Provider& p,
                      provider::ReplacementPolicy policy) {
  if (!from.isFolder) return;
  if (isBelow(to.iri, from.iri))
    throw Exception(InvalidArgument, to.iri, "A folder cannot be moved into itself");
  // An exists result of 0 means a file. The provider is asked only under Replace, since otherwise
  // an existing destination is left for its move to handle, and a folder moved onto its own IRI is
  // let through.
  if (policy == provider::Replace && from.iri != to.iri && p.exists(to.iri) == 0)
    throw Exception(NotAFolder, to.iri, "A folder cannot replace a file");
}

} // namespace

File::File(const AbsoluteIRI& iri, const StorageSystemReference& storage)
    : iri_(iri), storage_(storage) {}

// The size is asked of the provider on each call; the File keeps only its IRI and storage
// reference.
FileAttributes File::getAttributes() const {
  return FileAttributes(providerOf(iri_, storage_)->getSize(iri_));
}

std::string File::getVersion() const {
  return providerOf(iri_, storage_)->version(iri_);
}

Folder::Folder(const AbsoluteIRI& iri, const StorageSystemReference& storage)
    : iri_(iri), storage_(storage) {}

void Folder::createFolder() {
  providerOf(iri_, storage_)->createFolder(iri_, false);
}

void Folder::createFolderRecursive() {
  providerOf(iri_, storage_)->createFolder(iri_, true);
}

FolderListing<ListEntry> Folder::listAll(const std::u16string& filter) const {
  // Checked before the provider is looked up, so a filter is refused without touching the storage.
  if (!filter.empty()) throw Exception(NotSupported, iri_, "Listing filters are not supported");
  return toListing(providerOf(iri_, storage_)->list(iri_, false), storage_);
}

FolderListing<ListEntry> Folder::listAllRecursive(const std::u16string& filter) const {
  if (!filter.empty()) throw Exception(NotSupported, iri_, "Listing filters are not supported");
  return toListing(providerOf(iri_, storage_)->list(iri_, true), storage_);
}

void detail::appendFileIris(const Folder& folder, bool recursive,
                            std::vector<std::u16string>& files) {
  // The listing is complete before files is changed, so a failing provider leaves the caller's
  // vector as it was.
  std::vector<provider::ListItem> items =
      providerOf(folder.getIRI(), folder.getStorageSystem())->list(folder.getIRI(), recursive);
  // Folders are left out of the count, so room is made for files only. With 90 entries in a
  // capacity of 100 and 20 new files, 110 are needed and max(110, 200) reserves 200.
  const auto count = static_cast<std::size_t>(std::count_if(
      items.begin(), items.end(), [](const provider::ListItem& item) { return !item.isFolder; }));
  // Grown as push_back grows it, so that many calls on one vector stay linear.
  if (files.capacity() < files.size() + count)
    files.reserve(std::max(files.size() + count, 2 * files.capacity()));
  for (provider::ListItem& item : items) {
    // The text is moved out of the item's IRI instead of being printed again; items is local and
    // its IRIs are not read afterwards.
    if (!item.isFolder) files.push_back(IriAccess::release(std::move(item.iri)));
  }
}

std::uint32_t exists(const AbsoluteIRI& iri, const StorageSystemReference& storage) {
  return providerOf(iri, storage)->exists(iri);
}

// Turns the provider's number into a typed entry: 0 is a file, 1 a folder, 2 a missing entry. Any
// other number is an IOError, so an unknown kind is never passed off as a file.
FileOrFolder makeFileOrFolder(const AbsoluteIRI& iri, const StorageSystemReference& storage) {
  switch (exists(iri, storage)) {
  case 0:
    return File(iri, storage);
  case 1:
    return Folder(iri, storage);
  case 2:
    throw Exception(NotFound, iri);
  default:
    throw Exception(IOError, iri, "Storage reported an unknown kind of entry");
  }
}

bool isWritable(const FileOrFolder& entry) {
  const EntryView e = viewOf(entry);
  return providerOf(e.iri, e.storage)->isWritable(e.iri, e.isFolder);
}

void setWritable(const FileOrFolder& entry, bool writable) {
  const EntryView e = viewOf(entry);
  providerOf(e.iri, e.storage)->setWritable(e.iri, e.isFolder, writable);
}

boost::posix_time::ptime getLastModified(const FileOrFolder& entry) {
  const EntryView e = viewOf(entry);
  return providerOf(e.iri, e.storage)->getLastModified(e.iri, e.isFolder);
}

// The time is passed on unchecked. The "file" provider, for one, refuses special values such as
// not-a-date-time with NotSupported.
void setLastModified(const FileOrFolder& entry, const boost::posix_time::ptime& time) {
  const EntryView e = viewOf(entry);
  providerOf(e.iri, e.storage)->setLastModified(e.iri, e.isFolder, time);
}

void remove(const FileOrFolder& entry, const FolderRemovalPolicy& policy) {
  const EntryView e = viewOf(entry);
  providerOf(e.iri, e.storage)->remove(e.iri, e.isFolder, policy);
}

void copy(const FileOrFolder& from, const FileOrFolder& to,
          const provider::ReplacementPolicy& policy) {
  const EntryView source = viewOf(from);
  const EntryView destination = viewOf(to);
  auto p = sharedProvider(source, destination);
  // Whatever the provider does with a replaced destination, an entry is
  // never replaced by itself.
  if (source.iri == destination.iri)
    throw Exception(AlreadyExists, destination.iri, "Source and destination are the same entry");
  // Only the source's kind is passed on, so a destination given as a File does not stop a folder
  // copy here. Copying a folder into itself is also left to the provider to judge.
  p->copy(source.iri, destination.iri, source.isFolder, policy);
}

void move(const FileOrFolder& from, const FileOrFolder& to,
          const provider::ReplacementPolicy& policy) {
  const EntryView source = viewOf(from);
  const EntryView destination = viewOf(to);
  auto p = sharedProvider(source, destination);
  // Runs after sharedProvider because it may ask that provider about the destination. Unlike copy,
  // a move onto the same IRI is not refused here and reaches the provider.
  refuseFolderMove(source, destination, *p, policy);
  p->move(source.iri, destination.iri, source.isFolder, policy);
}

} // namespace vfs
} // namespace zorvan::storage
