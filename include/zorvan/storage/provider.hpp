#pragma once

/// \file
/// The interface a storage provider implements to serve one IRI scheme in a
/// storage system. Providers report failure by throwing
/// `zorvan::storage::vfs::Exception` (or the IRI exceptions).

#include <zorvan/storage/vfs.hpp>

#include <ios>
#include <memory>
#include <streambuf>
#include <vector>

namespace zorvan::storage::provider {

/// One entry of a listing.
struct ListItem {
  vfs::AbsoluteIRI iri;
  bool isFolder;
};

/// Operations get IRIs of the provider's scheme; `isFolder` says which kind
/// of entry the caller holds. Calls may come from several threads at once.
class OPCFS_EXPORT Provider {
public:
  virtual ~Provider();

  /// 0 a file, 1 a folder, 2 nothing.
  virtual std::uint32_t exists(const vfs::AbsoluteIRI& iri) = 0;
  virtual bool isWritable(const vfs::AbsoluteIRI& iri, bool isFolder) = 0;
  virtual void setWritable(const vfs::AbsoluteIRI& iri, bool isFolder, bool writable) = 0;
  virtual boost::posix_time::ptime getLastModified(const vfs::AbsoluteIRI& iri, bool isFolder) = 0;
  virtual void setLastModified(const vfs::AbsoluteIRI& iri, bool isFolder,
                               const boost::posix_time::ptime& time) = 0;
  virtual std::uint64_t getSize(const vfs::AbsoluteIRI& iri) = 0;
  virtual void createFolder(const vfs::AbsoluteIRI& iri, bool recursive) = 0;
  /// The entries of a folder; with `recursive`, every entry below it.
  virtual std::vector<ListItem> list(const vfs::AbsoluteIRI& iri, bool recursive) = 0;
  virtual void remove(const vfs::AbsoluteIRI& iri, bool isFolder,
                      vfs::FolderRemovalPolicy policy) = 0;
  virtual void copy(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
                    ReplacementPolicy policy) = 0;
  virtual void move(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
                    ReplacementPolicy policy) = 0;
  /// A buffer to read the file, or nullptr when it cannot be opened; a
  /// provider may throw instead to say why (vfs::ifstream lets it through).
  virtual std::unique_ptr<std::streambuf> openInput(const vfs::AbsoluteIRI& iri,
                                                    std::ios_base::openmode mode) = 0;
  /// A buffer to write the file, or nullptr (or an exception, as above) when
  /// it cannot be opened. Its sync() must report a failed write-out by
  /// returning -1.
  virtual std::unique_ptr<std::streambuf> openOutput(const vfs::AbsoluteIRI& iri,
                                                     std::ios_base::openmode mode) = 0;
};

} // namespace zorvan::storage::provider
