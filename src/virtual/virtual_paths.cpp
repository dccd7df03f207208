// SPDX-License-Identifier: Apache-2.0
#include <opc/virtual_file_system_ops.hpp>

#include "fsops/report_failure.hpp"
#include "virtual/translate_storage_exception.hpp"
#include "virtual/virtual_paths.hpp"

namespace opc {

namespace vfs = zorvan::storage::vfs;
using virtual_backend::kFileScheme;
using virtual_backend::nativePath;

// Answers path questions by parsing the text as an IRI and reading the answer off the parsed
// object; the code here opens or looks up no entry. Normalizing is the one operation that also
// takes a native path, which it turns into a "file" IRI; doGetLocalPath goes the other way.
// Normalize, append and parent run inside runOrReport, which gets the message and error code to
// fill, while the name queries and doGetLocalPath let a parse failure escape as an exception.
std::u16string VirtualFileSystemOps::doNormalizePath(const std::u16string& path,
                                                     std::string& message,
                                                     boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, std::u16string(), [&] {
    if (vfs::hasIRIPrefix(path)) return vfs::AbsoluteIRI(path).toString();
    const vfs::AbsoluteIRI first = vfs::toAbsoluteIRI(kFileScheme, nativePath(path));
    // Parsed again so that the result is the layer's printed form of a parsed IRI.
    return vfs::AbsoluteIRI(first.toString()).toString();
  });
}

std::u16string VirtualFileSystemOps::doAppendPath(const std::u16string& base,
                                                  const std::u16string& relative,
                                                  std::string& message,
                                                  boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, std::u16string(), [&] {
    const vfs::AbsoluteIRI baseIRI(base);
    std::u16string part = relative;
    // Drops one leading slash, so "/a.txt" and "a.txt" append alike; "//a" still keeps one slash.
    if (!part.empty() && part.front() == u'/') part.erase(0, 1);
    return vfs::AbsoluteIRI(baseIRI, part).toString();
  });
}

std::u16string VirtualFileSystemOps::doGetParentPath(const std::u16string& path,
                                                     std::string& message,
                                                     boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, std::u16string(), [&] {
    const vfs::AbsoluteIRI iri(path);
    // An IRI without a parent, such as a root, gives an empty string and raises no error.
    return iri.hasParent() ? iri.getParent().toString() : std::u16string();
  });
}

// The name queries let the storage layer's exceptions reach the caller.
std::u16string VirtualFileSystemOps::doGetFilename(const std::u16string& path, std::string&,
                                                   boost::system::error_code&) {
  return vfs::AbsoluteIRI(path).getName();
}

std::u16string VirtualFileSystemOps::doGetExtension(const std::u16string& path, std::string&,
                                                    boost::system::error_code&) {
  const std::u16string name = vfs::AbsoluteIRI(path).getName();
  const auto dot = name.rfind(u'.');
  // Cuts after the last dot of the name alone, so dots in folder names don't count: "a.tar.gz"
  // gives "gz", while "name" and "name." both give an empty string.
  return dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
}

bool VirtualFileSystemOps::doIsAbsolutePath(const std::u16string& path) {
  // The prefix test alone isn't enough: the text must also parse, and a parse failure means false
  // here, not an exception.
  if (!vfs::hasIRIPrefix(path)) return false;
  try {
    (void)vfs::AbsoluteIRI(path);
    return true;
  } catch (...) {
    return false;
  }
}

bool VirtualFileSystemOps::doGetLocalPath(const std::u16string& path, std::u16string& localPath) {
  // Text that doesn't parse throws here, before localPath is touched; an IRI of another scheme
  // clears it and returns false.
  const vfs::AbsoluteIRI iri(path);
  if (iri.getScheme() == kFileScheme) { // exact code units: case matters
    localPath = vfs::fromAbsoluteIRI(iri);
    return true;
  }
  localPath.clear();
  return false;
}

} // namespace opc
