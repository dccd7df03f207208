// SPDX-License-Identifier: Apache-2.0
#pragma once

// The provider contract: what every storage provider does through the
// storage layer's operations (exists, the writable flag, times, sizes,
// folders, listings, removal, copy, move and streams), written once and run
// against each provider that serves a scheme. A back-end says what it can
// hold by its capabilities; everything else is the same everywhere,
// including the storage code of every failure.

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace opcfs_contract {

namespace vfs = zorvan::storage::vfs;

/// What a provider can hold beyond the common contract.
struct ProviderCapabilities {
  /// setLastModified is read back by getLastModified (otherwise NotSupported).
  bool keepsTimes = true;
  /// setWritable(false) is read back by isWritable (otherwise NotSupported).
  bool writableFlag = true;
  /// A stream opened with app appends (otherwise NotSupported).
  bool appends = true;
  /// A copy with Replace onto a folder that holds entries replaces it
  /// (otherwise DirectoryNotEmpty, as a move is everywhere).
  bool copyReplacesFilledFolders = true;
  /// The back-end can make symbolic links (makeLink).
  bool links = false;
  /// Files have versions (Provider::version; otherwise NotSupported).
  bool versions = true;
  /// Codes the back-end gives today where the contract asks for another,
  /// by the name of the case (-1: no failure at all): each one a fault of
  /// the provider or of its server, kept visible here until it is mended.
  std::map<std::string, int> knownDeviations;
};

/// One provider under test: a fresh, empty folder per test in a storage
/// system that serves it.
class ProviderBackEnd {
public:
  virtual ~ProviderBackEnd() = default;
  /// The storage system whose provider is tested.
  virtual vfs::StorageSystemReference storage() const = 0;
  /// The test's folder; it exists and is empty.
  virtual vfs::AbsoluteIRI root() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
  /// Makes a link `name` in the folder pointing to `target` (as written);
  /// only with capabilities().links.
  virtual void makeLink(const std::string& target, const std::string& name) const {
    (void)target;
    (void)name;
    ADD_FAILURE() << "this back-end makes no links";
  }
};

/// A named way to make a back-end, the parameter of the contract suites.
/// `make` runs in the test's SetUp and may skip the test (GTEST_SKIP) when
/// its server is not installed; it then returns null.
struct ProviderParam {
  std::string name;
  std::function<std::unique_ptr<ProviderBackEnd>()> make;
};

inline void PrintTo(const ProviderParam& p, std::ostream* os) {
  *os << p.name;
}

struct ProviderParamName {
  std::string operator()(const ::testing::TestParamInfo<ProviderParam>& info) const {
    return info.param.name;
  }
};

class ProviderContract : public ::testing::TestWithParam<ProviderParam> {
protected:
  void SetUp() override;

  /// The IRI of `name` below the test's folder ("" for the folder itself).
  vfs::AbsoluteIRI iri(const std::string& name = "") const;
  vfs::File file(const std::string& name) const { return vfs::File(iri(name), storage_); }
  vfs::Folder folder(const std::string& name) const { return vfs::Folder(iri(name), storage_); }
  /// 0 a file, 1 a folder, 2 nothing.
  std::uint32_t kind(const std::string& name) const { return vfs::exists(iri(name), storage_); }
  vfs::FileOrFolder entry(const std::string& name) const {
    return vfs::makeFileOrFolder(iri(name), storage_);
  }
  /// Writes a file through the provider's own output stream.
  void put(const std::string& name, const std::string& content) const;
  /// Reads a file through the provider's input stream; "<no stream>" when none opens.
  std::string get(const std::string& name) const;
  /// Makes the folder `name` and its parents.
  void mkdir(const std::string& name) const { folder(name).createFolderRecursive(); }
  const ProviderCapabilities& can() const { return capabilities_; }
  /// `code`, or the code the back-end is known to give instead for `what`.
  int expectedCode(const std::string& what, int code) const {
    const auto it = capabilities_.knownDeviations.find(what);
    return it == capabilities_.knownDeviations.end() ? code : it->second;
  }

  /// A copy or a move the back-end must refuse, with the storage code it
  /// fails with.
  struct Refusal {
    const char* name;
    vfs::FileOrFolder from, to;
    zorvan::storage::provider::ReplacementPolicy policy;
    int code;
  };
  using Transfer = void (*)(const vfs::FileOrFolder&, const vfs::FileOrFolder&,
                            const zorvan::storage::provider::ReplacementPolicy&);
  /// Checks that `transfer` (vfs::copy or vfs::move, named by `verb`) fails
  /// each case with its code, or with the code the back-end is known to
  /// give for "<verb> a <name>".
  void expectRefusals(const char* verb, Transfer transfer, const std::vector<Refusal>& cases) const;

  std::unique_ptr<ProviderBackEnd> backEnd_;
  vfs::StorageSystemReference storage_;
  ProviderCapabilities capabilities_;
};

/// The storage code `call` fails with, checking on the way that the
/// message names no URL; -1 when it does not fail.
int codeOf(const std::function<void()>& call);

} // namespace opcfs_contract
