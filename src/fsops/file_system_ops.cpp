// SPDX-License-Identifier: Apache-2.0
#include <opc/file_system_ops.hpp>

#include "fsops/report_failure.hpp"

#include <type_traits>
#include <utility>

namespace opc {

// The base class holds only the text, so the code travels beside it in code_. A code that does not
// count as failed is accepted too: catching an Exception does not prove that its code is set.
Exception::Exception(const std::string& what, boost::system::error_code code)
    : std::runtime_error(what), code_(code) {}

Exception::~Exception() = default;

FileSystemOps::~FileSystemOps() = default;

// Fallback for a back-end that does not override it. Through the throwing getVersion a caller sees
// "getVersion failed: Versions are not supported by this back-end"; through the other overload, an
// empty string with ec set to operation_not_supported. The empty result alone does not tell a
// failure, so ec has to be checked.
std::string FileSystemOps::doGetVersion(const std::u16string&, std::string& message,
                                        boost::system::error_code& ec) {
  reportFailure(message, ec, make_error_code(boost::system::errc::operation_not_supported),
                "Versions are not supported by this back-end");
  return {};
}

namespace {

// The two reporting flavours of every operation. `call` runs the virtual
// operation with a fresh message and the code to fill.
template <class Call> auto reportThroughCode(boost::system::error_code& ec, Call&& call) noexcept {
  // Cleared first because an operation that succeeds need not touch ec, and a code left from an
  // earlier call would then read as a failure of this one.
  ec.clear();
  std::string message;
  // The message ends with this function; the caller keeps only ec and the result. As the function
  // is noexcept, an exception that escapes the virtual operation ends the program, so a back-end
  // has to turn its failures into a code.
  return call(message, ec);
}

// Failure is judged by ec alone, never by the result or the message: a back-end that fills in a
// message but leaves ec clear counts as successful. Exceptions thrown by the virtual operation
// itself pass through without the operation's name in front.
template <class Call> auto reportThroughException(const char* operation, Call&& call) {
  boost::system::error_code ec;
  std::string message;
  // A void result cannot be stored in a variable while ec is tested, hence the two branches. The
  // decltype only inspects the call's type and does not run the operation.
  if constexpr (std::is_void_v<decltype(call(message, ec))>) {
    call(message, ec);
    if (ec.failed()) throw Exception(std::string(operation) + " failed: " + message, ec);
  } else {
    auto result = call(message, ec);
    // The result of a failed operation is thrown away here, so back-ends may return any
    // placeholder along with a failed code.
    if (ec.failed()) throw Exception(std::string(operation) + " failed: " + message, ec);
    return result;
  }
}

} // namespace

// Each operation is defined once by name and forwards the same arguments in
// both flavours.
#define OPC_FSOPS_BOTH(Result, name, Virtual, Params, Args)                                        \
  Result FileSystemOps::name(OPC_EXPAND Params, boost::system::error_code& ec) noexcept {          \
    return reportThroughCode(ec, [&](std::string& message, boost::system::error_code& code) {      \
      return Virtual(OPC_EXPAND Args, message, code);                                              \
    });                                                                                            \
  }                                                                                                \
  Result FileSystemOps::name(OPC_EXPAND Params) {                                                  \
    return reportThroughException(#name,                                                           \
                                  [&](std::string& message, boost::system::error_code& code) {     \
                                    return Virtual(OPC_EXPAND Args, message, code);                \
                                  });                                                              \
  }

// For operations with no error_code overload: a failure can only leave as an exception. #name puts
// the public name into the message, so renaming an operation also changes its error text.
#define OPC_FSOPS_THROWING(Result, name, Virtual, Params, Args)                                    \
  Result FileSystemOps::name(OPC_EXPAND Params) {                                                  \
    return reportThroughException(#name,                                                           \
                                  [&](std::string& message, boost::system::error_code& code) {     \
                                    return Virtual(OPC_EXPAND Args, message, code);                \
                                  });                                                              \
  }

// Strips the parentheses around a parameter or argument list, which keep its commas from splitting
// the macro's arguments. For setPermissions, Args is (path, perms) and the call becomes
// doSetPermissions(path, perms, message, code). It may be defined after the macros that name it,
// because they are expanded only where they are used below.
#define OPC_EXPAND(...) __VA_ARGS__

using u16 = std::u16string;
using boost::posix_time::ptime;

// Result stands outside any parentheses, so a type with a comma of its own, such as a map, would
// need an alias first.
OPC_FSOPS_BOTH(bool, exists, doExists, (const u16& path), (path))
OPC_FSOPS_BOTH(bool, isFile, doIsFile, (const u16& path), (path))
OPC_FSOPS_BOTH(bool, isFolder, doIsFolder, (const u16& path), (path))
OPC_FSOPS_BOTH(bool, isSymlink, doIsSymlink, (const u16& path), (path))
OPC_FSOPS_BOTH(Perms::Perms_tag, getPermissions, doGetPermissions, (const u16& path), (path))
OPC_FSOPS_BOTH(void, setPermissions, doSetPermissions, (const u16& path, Perms::Perms_tag perms),
               (path, perms))
OPC_FSOPS_BOTH(ptime, getLastModifiedTime, doGetLastModifiedTime, (const u16& path), (path))
OPC_FSOPS_BOTH(void, setLastModifiedTime, doSetLastModifiedTime, (const u16& path, ptime time),
               (path, time))
OPC_FSOPS_BOTH(std::uint64_t, getSizeInBytes, doGetSizeInBytes, (const u16& path), (path))
OPC_FSOPS_BOTH(u16, getLinkTarget, doGetLinkTarget, (const u16& path), (path))
OPC_FSOPS_BOTH(void, getFiles, doGetFiles,
               (const u16& folder, std::vector<u16>& files, bool recursive),
               (folder, files, recursive))
OPC_FSOPS_BOTH(std::shared_ptr<std::istream>, createInputStream, doCreateInputStream,
               (const u16& path, std::ios_base::openmode mode), (path, mode))
OPC_FSOPS_BOTH(std::shared_ptr<std::ostream>, createOutputStream, doCreateOutputStream,
               (const u16& path, std::ios_base::openmode mode), (path, mode))
OPC_FSOPS_BOTH(void, createFolder, doCreateFolder, (const u16& path), (path))
OPC_FSOPS_BOTH(void, createFolders, doCreateFolders, (const u16& path), (path))
OPC_FSOPS_BOTH(void, createSymlink, doCreateSymlink, (const u16& first, const u16& second),
               (first, second))
OPC_FSOPS_BOTH(void, copy, doCopy, (const u16& from, const u16& to, ExistsMode mode),
               (from, to, mode))
OPC_FSOPS_BOTH(void, rename, doRename, (const u16& from, const u16& to), (from, to))
OPC_FSOPS_BOTH(void, remove, doRemove, (const u16& path), (path))
OPC_FSOPS_BOTH(void, removeAll, doRemoveAll, (const u16& path), (path))
OPC_FSOPS_BOTH(void, replaceFileWithBackup, doReplaceFileWithBackup,
               (const u16& target, FileSystemOps& sourceOps, const u16& source,
                const CommitOptions& options),
               (target, sourceOps, source, options))

OPC_FSOPS_BOTH(std::string, getVersion, doGetVersion, (const u16& path), (path))

OPC_FSOPS_THROWING(u16, getTempName, doGetTempName, (const u16& folder), (folder))
OPC_FSOPS_THROWING(u16, getParentPath, doGetParentPath, (const u16& path), (path))
OPC_FSOPS_THROWING(u16, getFilename, doGetFilename, (const u16& path), (path))
OPC_FSOPS_THROWING(u16, getExtension, doGetExtension, (const u16& path), (path))
OPC_FSOPS_THROWING(u16, appendPath, doAppendPath, (const u16& base, const u16& relative),
                   (base, relative))
OPC_FSOPS_THROWING(u16, normalizePath, doNormalizePath, (const u16& path), (path))

bool FileSystemOps::getLocalPath(const u16& path, u16& localPath) {
  const bool mapped = doGetLocalPath(path, localPath);
  // A back-end may have written to localPath before answering false; clearing it keeps a partial
  // path from reaching the caller.
  if (!mapped) localPath.clear();
  return mapped;
}

bool FileSystemOps::isAbsolutePath(const u16& path) {
  // There is no message or code here, so the answer cannot carry a failure.
  return doIsAbsolutePath(path);
}

} // namespace opc
