// SPDX-License-Identifier: Apache-2.0
#pragma once

// The save contract: what a safe save of a package does on every back-end
// (native paths, "file" IRIs, WebDAV shares, S3 buckets), written once. The
// save itself goes through a Saver, so that another way to save (a save
// object, say) runs the same cases by adding one adaptor.

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace opcfs_contract {

/// What a back-end can hold beyond the common save contract.
struct SaveCapabilities {
  /// A file can be marked read-only (setPermissions without owner_write).
  bool writableFlag = true;
  /// A backup keeps the old file's last-modified time.
  bool keepsTimes = true;
  /// Codes the back-end gives today where the contract asks for another,
  /// by the name of the case (", with backup" added for the save that keeps
  /// one), kept visible here until they are mended.
  std::map<std::string, int> knownDeviations;
};

/// The capabilities of a back-end over the storage layer: a save onto a
/// folder there is refused as the folder's output stream is (EOPNOTSUPP),
/// where the native back-end names the cause (EISDIR). With a backup the
/// remote back-ends fail earlier, at the copy of the old file, with EISDIR
/// (and a message that calls the target "Source"); "file" IRIs do not.
inline SaveCapabilities overStorage() {
  SaveCapabilities c;
  c.knownDeviations["target is a folder"] = EOPNOTSUPP;
  return c;
}

/// One back-end under test: a fresh, empty folder per test.
class SaveBackEnd {
public:
  virtual ~SaveBackEnd() = default;
  virtual opc::FileSystemOps& ops() = 0;
  /// The path or IRI of the test's folder.
  virtual std::u16string folder() const = 0;
  /// The path or IRI of `name` in the test's folder.
  std::u16string at(const std::string& name) const {
    return folder() + u"/" + std::u16string(name.begin(), name.end());
  }
  virtual SaveCapabilities capabilities() const = 0;
  /// Another client (a process of its own, or curl) saves `content` as `name`
  /// in the test's folder the way an editor does: a new file in place of the
  /// old one. False when the back-end has no such client.
  virtual bool writeAsAnotherClient(const std::string& name, const std::string& content) {
    (void)name;
    (void)content;
    return false;
  }
};

/// `content` PUT to `url` by curl with the further arguments `curlArgs`;
/// false when curl reports a failure.
inline bool curlPut(const std::string& url, const std::string& content,
                    const std::string& curlArgs = std::string()) {
  char body[] = "/tmp/opcfs-put-XXXXXX";
  const int fd = ::mkstemp(body);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  const std::string command =
      "curl -sS -f -o /dev/null " + curlArgs + " -T '" + body + "' '" + url + "' >/dev/null 2>&1";
  const bool put = written && std::system(command.c_str()) == 0;
  std::remove(body);
  return put;
}

/// The outcome of one save.
struct SaveOutcome {
  bool failed = false;
  std::string what;
  boost::system::error_code code;
};

/// One way to save a package.
class Saver {
public:
  virtual ~Saver() = default;
  virtual const char* name() const = 0;
  /// Saves `source` of `sourceOps` over `target` of `targetOps`.
  virtual SaveOutcome save(opc::FileSystemOps& targetOps, const std::u16string& target,
                           opc::FileSystemOps& sourceOps, const std::u16string& source,
                           const opc::CommitOptions& options) const = 0;
};

/// The save as FileSystemOps::replaceFileWithBackup does it.
const Saver& replaceFileWithBackup();

/// A named way to make a back-end; `make` may skip the test and return null.
struct SaveBackEndParam {
  std::string name;
  std::function<std::unique_ptr<SaveBackEnd>()> make;
};

using SaveParam = std::tuple<SaveBackEndParam, const Saver*>;

inline void PrintTo(const SaveBackEndParam& p, std::ostream* os) {
  *os << p.name;
}
inline void PrintTo(const Saver* saver, std::ostream* os) {
  *os << saver->name();
}

struct SaveParamName {
  std::string operator()(const ::testing::TestParamInfo<SaveParam>& info) const {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param)->name();
  }
};

/// Every saver, for the instantiations (::testing::ValuesIn).
inline std::vector<const Saver*> allSavers() {
  return {&replaceFileWithBackup()};
}

class SaveContract : public ::testing::TestWithParam<SaveParam> {
protected:
  void SetUp() override;

  opc::FileSystemOps& ops() { return backEnd_->ops(); }
  std::u16string at(const std::string& name) const { return backEnd_->at(name); }
  void put(const std::string& name, const std::string& content);
  std::string get(const std::string& name);
  /// Gives `name` mode 0640 where the back-end keeps modes, so that a save
  /// that falls back to the default mode shows.
  void privateMode(const std::string& name);
  /// The files of the test's folder, by name, in order.
  std::vector<std::string> names();
  /// Saves `source` over `target`, both in the test's folder.
  SaveOutcome save(const std::string& target, const std::string& source,
                   const opc::CommitOptions& options = opc::CommitOptions());

  // ---- versions (version_contract_test.cpp) ----
  /// Puts "pkg" ("old") and "pkg.bak" ("earlier backup") and reads the
  /// version of "pkg" into `read_`.
  void readVersion();
  /// The back-end's other client saves `content` as "pkg".
  void anotherClientSaves(const std::string& content);
  /// Options that name `read_`, with or without a backup.
  opc::CommitOptions expectingRead(bool backup) const;
  /// "pkg" holds `theirs`, "pkg.bak" its earlier content, and nothing else
  /// is there but "new".
  void expectTheirsKept(const std::string& theirs = "theirs");

  std::unique_ptr<SaveBackEnd> backEnd_;
  SaveCapabilities capabilities_;
  std::string read_;
};

} // namespace opcfs_contract
