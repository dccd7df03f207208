// SPDX-License-Identifier: Apache-2.0
#include <opc/virtual_file_system_ops.hpp>

#include "fsops/report_failure.hpp"
#include "platform/storage/entries.hpp"
#include "virtual/translate_storage_exception.hpp"
#include "virtual/virtual_paths.hpp"

#include <opc/temp.hpp>

#include <utility>

namespace opc {

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;
using virtual_backend::kFileScheme;
using virtual_backend::nativePath;

namespace {

// How many fresh names doGetTempName tries before it gives up.
constexpr int kTempNameAttempts = 100;
// Lists folders, copies and renames entries, and finds unused temporary names, all on IRIs in the
// object's storage system. Copy and rename both go through prepareCopy, which looks up the source
// to learn its kind and builds a destination of that kind; they then differ in the final call and
// in how the replacement policy is chosen. A temporary name is only checked with doExists and not
// created, so it is not reserved for the caller.
constexpr std::uint32_t kKindFolder = 1;

// Source entry and a destination entry of the same kind. The destination is
// not looked up: whatever is stored there, the copy or move decides.
std::pair<vfs::FileOrFolder, vfs::FileOrFolder>
prepareCopy(const std::u16string& from, const std::u16string& to,
            const vfs::StorageSystemReference& storage) {
  // Both IRIs are parsed before the lookup, so a malformed destination fails before storage is
  // asked about the source.
  const vfs::AbsoluteIRI fromIRI(from);
  const vfs::AbsoluteIRI toIRI(to);
  vfs::FileOrFolder source = vfs::makeFileOrFolder(fromIRI, storage);
  // The pointer form of boost::get returns null instead of throwing when the variant holds a
  // folder.
  if (boost::get<vfs::File>(&source) != nullptr)
    return {std::move(source), vfs::FileOrFolder(vfs::File(toIRI, storage))};
  return {std::move(source), vfs::FileOrFolder(vfs::Folder(toIRI, storage))};
}

} // namespace

void VirtualFileSystemOps::doGetFiles(const std::u16string& folder,
                                      std::vector<std::u16string>& files, bool recursive,
                                      std::string& message, boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    const vfs::AbsoluteIRI iri(folder);
    const auto storage = getStorageSystem();
    if (vfs::exists(iri, storage) != kKindFolder) throw vfs::Exception(vfs::NotFound, iri);
    // The files of the listing (listAll or listAllRecursive, no filter) as
    // their printed IRIs, in listing order; no entry object for each.
    vfs::detail::appendFileIris(vfs::Folder(iri, storage), recursive, files);
  });
}

void VirtualFileSystemOps::doCopy(const std::u16string& from, const std::u16string& to,
                                  ExistsMode mode, std::string& message,
                                  boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    const provider::ReplacementPolicy policy =
        mode == ExistsMode::Overwrite ? provider::Replace : provider::DoNotReplace;
    const auto storage = getStorageSystem();
    const auto entries = prepareCopy(from, to, storage);
    vfs::copy(entries.first, entries.second, policy);
  });
}

void VirtualFileSystemOps::doRename(const std::u16string& from, const std::u16string& to,
                                    std::string& message, boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    const provider::ReplacementPolicy policy = provider::Replace;
    const auto storage = getStorageSystem();
    const auto entries = prepareCopy(from, to, storage);
    vfs::move(entries.first, entries.second, policy);
  });
}

std::u16string VirtualFileSystemOps::doGetTempName(const std::u16string& folder,
                                                   std::string& message,
                                                   boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, std::u16string(), [&] {
    const std::u16string base =
        folder.empty() ? vfs::toAbsoluteIRI(kFileScheme, nativePath(util::getTempDir())).toString()
                       : vfs::AbsoluteIRI(folder).toString();
    const vfs::AbsoluteIRI baseIri(base);
    const std::u16string basePath = baseIri.getPath();
    // Random 64-bit names do not collide by chance: a store that reports
    // every one of them as taken is refused rather than asked for ever.
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      const std::u16string candidate = qel::filesystem::tmpnam(basePath, u".", u".tmp");
      // The name goes under the folder's own IRI, which keeps its scheme and
      // host: a path alone would name no server for http.
      std::u16string name =
          vfs::AbsoluteIRI(baseIri, qel::filesystem::detail::extract_filename(candidate))
              .toString();
      // A failed query ends the search too: the name goes back with the
      // failure already in message and ec.
      if (!doExists(name, message, ec)) return name;
    }
    throw vfs::Exception(vfs::AlreadyExists, baseIri,
                         "No free temporary name: every name tried is taken");
  });
}

} // namespace opc
