// SPDX-License-Identifier: Apache-2.0
#pragma once

// Every operation of a FileSystemOps, each run alone on the paths a test
// gives, with what it threw: for tests of what failures say (user
// information of an IRI must never show, whatever fails).

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>
#include <zorvan/storage/vfs.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace opcfs_test {

/// How one operation ended: `failed`, and the texts the failure carries
/// (what(), and a write-out's reason for a stream).
struct OperationOutcome {
  std::string name;
  bool failed = false;
  std::string text;
};

/// The texts of an exception: what(), and for a storage exception its
/// location too.
inline std::string textsOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const zorvan::storage::vfs::Exception& e) {
    std::string text = e.what();
    const std::u16string location = e.getLocation().toString();
    for (char16_t c : location)
      text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

/// Runs every operation of `ops` that can fail on the file `file`, the
/// folder `folder` and the second path `other` (not isSymlink, which a
/// back-end without links answers without asking).
inline std::vector<OperationOutcome> runEveryOperation(opc::FileSystemOps& ops,
                                                       const std::u16string& file,
                                                       const std::u16string& folder,
                                                       const std::u16string& other) {
  namespace pt = boost::posix_time;
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"exists", [&] { ops.exists(file); }},
      {"isFile", [&] { ops.isFile(file); }},
      {"isFolder", [&] { ops.isFolder(folder); }},
      {"getPermissions", [&] { ops.getPermissions(file); }},
      {"setPermissions",
       [&] { ops.setPermissions(file, static_cast<opc::Perms::Perms_tag>(0444)); }},
      {"getLastModifiedTime", [&] { ops.getLastModifiedTime(file); }},
      {"setLastModifiedTime",
       [&] { ops.setLastModifiedTime(file, pt::ptime(boost::gregorian::date(2001, 2, 3))); }},
      {"getSizeInBytes", [&] { ops.getSizeInBytes(file); }},
      {"getLinkTarget", [&] { ops.getLinkTarget(file); }},
      {"getFiles",
       [&] {
         std::vector<std::u16string> files;
         ops.getFiles(folder, files, true);
       }},
      {"createInputStream",
       [&] {
         auto in = ops.createInputStream(file, std::ios_base::in | std::ios_base::binary);
         std::string content((std::istreambuf_iterator<char>(*in)),
                             std::istreambuf_iterator<char>());
         if (!*in && !in->eof()) throw std::runtime_error("read failed");
       }},
      {"createOutputStream",
       [&] {
         auto out = ops.createOutputStream(file, std::ios_base::out | std::ios_base::binary);
         *out << "content";
         out->flush();
         if (!*out) {
           const auto* stream = dynamic_cast<const zorvan::storage::vfs::ofstream*>(out.get());
           if (stream && stream->writeFailure()) std::rethrow_exception(stream->writeFailure());
           throw std::runtime_error("write failed");
         }
       }},
      {"createFolder", [&] { ops.createFolder(folder); }},
      {"createFolders", [&] { ops.createFolders(ops.appendPath(folder, u"a/b")); }},
      {"createSymlink", [&] { ops.createSymlink(file, other); }},
      {"copy", [&] { ops.copy(file, other, opc::ExistsMode::Overwrite); }},
      {"copyFolder", [&] { ops.copy(folder, other, opc::ExistsMode::Overwrite); }},
      {"rename", [&] { ops.rename(file, other); }},
      {"remove", [&] { ops.remove(file); }},
      {"removeAll", [&] { ops.removeAll(folder); }},
      {"getTempName", [&] { ops.getTempName(folder); }},
  };
  std::vector<OperationOutcome> outcomes;
  for (const auto& [name, run] : operations) {
    OperationOutcome outcome;
    outcome.name = name;
    try {
      run();
    } catch (...) {
      outcome.failed = true;
      outcome.text = textsOf(std::current_exception());
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

/// The saves of `ops` onto `file` from `source` (a file, or a folder that
/// the save refuses), with what they threw.
inline std::vector<OperationOutcome>
runEverySave(opc::FileSystemOps& ops, const std::u16string& file, const std::u16string& source) {
  std::vector<OperationOutcome> outcomes;
  OperationOutcome outcome;
  outcome.name = "replaceFileWithBackup";
  try {
    ops.replaceFileWithBackup(file, ops, source, opc::CommitOptions());
  } catch (...) {
    outcome.failed = true;
    outcome.text = textsOf(std::current_exception());
  }
  outcomes.push_back(std::move(outcome));
  return outcomes;
}

} // namespace opcfs_test
