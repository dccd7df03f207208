// SPDX-License-Identifier: Apache-2.0
// Runs one commit for the fault sweep and reports what the library said.
//
//   commit_driver CONFIG BACKUP TARGET SOURCE
//
// CONFIG names the back-ends of target and source:
//   local             LocalFileSystemOps on both sides (same-type copy, native paths)
//   virtual           VirtualFileSystemOps on both sides (same-type copy, "file" IRIs)
//   local-to-virtual  native source, "file"-IRI target (stream path)
//   virtual-to-local  "file"-IRI source, native target (stream path)
//   derived           a caller's class derived from LocalFileSystemOps on both sides
//   object            opc::CommitFile on a native path, the source's bytes written to its stream
//   object-virtual    the same on a "file" IRI
// BACKUP is 1 to keep a backup. TARGET and SOURCE are absolute native paths.
//
// The commit runs between opcfs_fault_begin() and opcfs_fault_end() of the
// fault injector when one is preloaded. The report on stdout is
//   result <0|1> <error value> <category>
//   backup <file name the callback got, or "-">
//   callbacks <number of calls>
// and the exit status is 0 whenever the library returned.

#include <opc/opcfs.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Hook = void (*)();

void callHook(const char* name) {
  if (auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, name))) hook();
}

// Overrides nothing: a save through it must keep every promise of its store.
class DerivedOps : public opc::LocalFileSystemOps {};

std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string lastComponent(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u'/');
  return opc::toUDEString(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONFIG BACKUP TARGET SOURCE\n", argv[0]);
    return 2;
  }
  const std::string config = argv[1];
  const bool keepBackup = std::strcmp(argv[2], "1") == 0;
  const std::u16string target = widen(argv[3]);
  const std::u16string source = widen(argv[4]);

  zorvan::storage::vfs::StorageSystemReference storage;
  opc::LocalFileSystemOps local;
  opc::VirtualFileSystemOps virtualOps(storage);
  DerivedOps derived;

  opc::FileSystemOps* targetOps = nullptr;
  opc::FileSystemOps* sourceOps = nullptr;
  if (config == "local") {
    targetOps = sourceOps = &local;
  } else if (config == "virtual") {
    targetOps = sourceOps = &virtualOps;
  } else if (config == "derived") {
    targetOps = sourceOps = &derived;
  } else if (config == "object") {
    targetOps = sourceOps = &local;
  } else if (config == "object-virtual") {
    targetOps = &virtualOps;
    sourceOps = &local;
  } else if (config == "local-to-virtual") {
    targetOps = &virtualOps;
    sourceOps = &local;
  } else if (config == "virtual-to-local") {
    targetOps = &local;
    sourceOps = &virtualOps;
  } else {
    std::fprintf(stderr, "unknown configuration %s\n", config.c_str());
    return 2;
  }
  // Names are formed before the count starts, so that only the commit's own
  // calls are swept.
  const bool virtualTarget = targetOps == &virtualOps;
  const bool virtualSource = sourceOps == &virtualOps;
  const std::u16string targetName = virtualTarget ? virtualOps.normalizePath(target) : target;
  const std::u16string sourceName = virtualSource ? virtualOps.normalizePath(source) : source;

  std::string backup = "-";
  int callbacks = 0;
  opc::CommitOptions options;
  options.removeBackup(!keepBackup);
  options.backupCreatedFcn([&](const std::u16string& name) {
    ++callbacks;
    backup = lastComponent(name);
  });

  // The save object's content is read before the count starts: only the
  // save's own calls are swept.
  const bool object = config.rfind("object", 0) == 0;
  std::string content;
  if (object) {
    std::ifstream in(argv[4], std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  boost::system::error_code ec;
  callHook("opcfs_fault_begin");
  if (object) {
    opc::CommitFile save(*targetOps, targetName, options, ec);
    if (!ec.failed()) {
      save.stream().write(content.data(), static_cast<std::streamsize>(content.size()));
      save.commit(ec);
    }
  } else {
    targetOps->replaceFileWithBackup(targetName, *sourceOps, sourceName, options, ec);
  }
  callHook("opcfs_fault_end");

  std::printf("result %d %d %s\nbackup %s\ncallbacks %d\n", ec.failed() ? 1 : 0, ec.value(),
              ec.category().name(), backup.c_str(), callbacks);
  return 0;
}
