// SPDX-License-Identifier: Apache-2.0
// Bad input across the public API: each case must fail with a clear error
// code and leave everything on disk as it was (a snapshot of the test folder,
// names, modes and content, is compared before and after).

#include "support/test_support.hpp"

#include <opc/opcfs.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using opcfs_test::u16;

// Maps the path of each entry below root to its mode, size and modification time, plus the bytes
// of a regular file. lstat describes a symbolic link itself, not what it points to. The root has
// no entry of its own, so a new time on the test folder goes unnoticed, while one on a subfolder
// shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    // Other kinds are described by their metadata alone; opening a pipe, for one, could block the
    // test.
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      value +=
          ":" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries[e.path().string()] = value;
  }
  return entries;
}

/// What differs between two snapshots, as "+added -removed ~changed" names.
std::string describeChanges(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  // Each difference is appended with a leading space, so the result is empty exactly when the
  // snapshots are equal. A rename from a to b reads " +b -a", as additions and removals come from
  // two separate passes.
  std::string out;
  for (const auto& [name, value] : after) {
    const auto it = before.find(name);
    if (it == before.end())
      out += " +" + name;
    else if (it->second != value)
      out += " ~" + name;
  }
  for (const auto& [name, value] : before)
    if (after.count(name) == 0) out += " -" + name;
  return out;
}

// The operations under test. In the "Onto" ones the bad path is the target and a good file the
// source; in CommitFrom the bad path is the source.
enum class Op {
  CreateFolder,
  CreateFolders,
  Size,
  OpenOutput,
  OpenInput,
  Remove,
  RenameOnto,
  CopyOnto,
  List,
  CommitOnto,
  CommitFrom,
  SetPerms,
  SetTime
};

// The switch has no default, so a compiler can warn when a new enumerator gets no label here.
const char* opName(Op op) {
  switch (op) {
  case Op::CreateFolder:
    return "createFolder";
  case Op::CreateFolders:
    return "createFolders";
  case Op::Size:
    return "getSizeInBytes";
  case Op::OpenOutput:
    return "createOutputStream";
  case Op::OpenInput:
    return "createInputStream";
  case Op::Remove:
    return "remove";
  case Op::RenameOnto:
    return "rename(file, path)";
  case Op::CopyOnto:
    return "copy(file, path)";
  case Op::List:
    return "getFiles";
  case Op::CommitOnto:
    return "replaceFileWithBackup(path, file)";
  case Op::CommitFrom:
    return "replaceFileWithBackup(file, path)";
  case Op::SetPerms:
    return "setPermissions";
  case Op::SetTime:
    return "setLastModifiedTime";
  }
  return "?";
}

class BadInput : public opcfs_test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // "file" is what the bad paths are built around, and "other" is the good partner of the
    // operations that take two files. The entry inside "folder" keeps that folder from being
    // empty, which the removal cases need.
    writeFile("file", "content of file");
    writeFile("other", "content of other");
    fs::create_directory(path("folder"));
    writeFile("folder/inside", "inside");
  }

  /// Runs `op` on `p`; `file` is an existing file of the same back-end.
  void run(opc::FileSystemOps& ops, Op op, const std::u16string& p, const std::u16string& file,
           boost::system::error_code& ec) {
    std::vector<std::u16string> files;
    // No backup: a backup of a good target made before a bad source is
    // found is kept by design.
    const opc::CommitOptions options;
    switch (op) {
    case Op::CreateFolder:
      ops.createFolder(p, ec);
      break;
    case Op::CreateFolders:
      ops.createFolders(p, ec);
      break;
    case Op::Size:
      ops.getSizeInBytes(p, ec);
      break;
    case Op::OpenOutput: {
      auto s = ops.createOutputStream(p, std::ios_base::out | std::ios_base::binary, ec);
      // If a bad path is opened after all, this write makes the damage visible to the snapshot.
      if (s && !ec) *s << "written";
      break;
    }
    case Op::OpenInput: {
      auto s = ops.createInputStream(p, std::ios_base::in | std::ios_base::binary, ec);
      // A stream that opens must still refuse to read what is not a file.
      if (s && !ec) {
        char c;
        s->read(&c, 1);
        // Only bad() counts: reading an empty file sets eof and fail but not bad, and is no error.
        // The stream does not say which errno it met, so EIO is put in its place; that is the code
        // the folder case of the native test expects.
        if (s->bad()) ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      }
      break;
    }
    case Op::Remove:
      ops.remove(p, ec);
      break;
    case Op::RenameOnto:
      ops.rename(file, p, ec);
      break;
    case Op::CopyOnto:
      // Overwrite rules out a refusal merely because the target exists, so a folder as target has
      // to be refused for being a folder.
      ops.copy(file, p, opc::ExistsMode::Overwrite, ec);
      break;
    case Op::List:
      ops.getFiles(p, files, true, ec);
      break;
    case Op::CommitOnto:
      ops.replaceFileWithBackup(p, ops, file, options, ec);
      break;
    case Op::CommitFrom:
      ops.replaceFileWithBackup(file, ops, p, options, ec);
      break;
    case Op::SetPerms:
      ops.setPermissions(p, opc::Perms::owner_read, ec);
      break;
    case Op::SetTime:
      ops.setLastModifiedTime(p, boost::posix_time::ptime(boost::gregorian::date(2001, 2, 3)), ec);
      break;
    }
  }

  struct Case {
    std::string name;
    Op op;
    std::u16string path;
    int code; // the errno value the caller must see
  };

  // Runs each case on the same tree, which works because a correct refusal leaves it untouched.
  // The snapshot is taken anew for every case, so damage done by one is not blamed on the next.
  // Only the error value is compared, not its category.
  void check(opc::FileSystemOps& ops, const std::u16string& file, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + opName(c.op));
      const auto before = snapshot(dir_);
      boost::system::error_code ec;
      try {
        run(ops, c.op, c.path, file, ec);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the error-code flavour threw: " << e.what();
        continue;
      }
      EXPECT_TRUE(ec.failed()) << "accepted";
      EXPECT_EQ(ec.value(), c.code) << ec.message();
      EXPECT_EQ(describeChanges(before, snapshot(dir_)), "") << "the folder changed";
    }
  }
};

// Appends the zero unit by hand, since a string built from a literal pointer would end at it.
std::u16string withNul(const std::u16string& a, const std::u16string& b) {
  std::u16string s = a;
  s.push_back(u'\0');
  return s + b;
}

TEST_F(BadInput, NativePaths) {
  opc::LocalFileSystemOps local;
  const std::u16string dir = upath();
  // One unit more than the 255 bytes Linux allows for a name.
  const std::u16string longName(256, u'n');
  std::u16string longPath = dir;
  // Each round adds 9 units, so the path ends between 4097 and 4105 units long, given a shorter
  // start: 20 units grow to 4088 and then 4097. Its added names have 8 letters each, so the length
  // of the whole path is the limit that is hit.
  while (longPath.size() <= 4096)
    longPath += u"/abcdefgh";
  // The part before the zero names an existing file. Code that cut the path there would work on
  // that file, and the snapshot would show it.
  const std::u16string nul = withNul(dir + u"/file", u"x");
  const std::u16string surrogate = dir + u"/bad\xD800name";
  const std::u16string lowSurrogate = dir + u"/bad\xDFFFname"; // not one of the byte escapes

  std::vector<Case> cases;
  // These operations bring a name into being, so they also get the empty and overlong paths. The
  // second loop covers operations on something that should already exist.
  for (Op op : {Op::CreateFolder, Op::OpenOutput, Op::CopyOnto, Op::RenameOnto, Op::CommitOnto}) {
    cases.push_back({"empty path", op, u"", ENOENT});
    cases.push_back({"embedded U+0000", op, nul, EINVAL});
    cases.push_back({"unpaired high surrogate", op, surrogate, EINVAL});
    cases.push_back({"unpaired low surrogate", op, lowSurrogate, EINVAL});
    cases.push_back({"name over NAME_MAX", op, dir + u"/" + longName, ENAMETOOLONG});
    cases.push_back({"path over PATH_MAX", op, longPath, ENAMETOOLONG});
  }
  for (Op op : {Op::Size, Op::OpenInput, Op::Remove, Op::SetPerms, Op::SetTime, Op::CommitFrom}) {
    cases.push_back({"embedded U+0000", op, nul, EINVAL});
    cases.push_back({"unpaired high surrogate", op, surrogate, EINVAL});
  }
  // A folder where a file is expected.
  cases.push_back({"folder as file", Op::Size, dir + u"/folder", EISDIR});
  cases.push_back({"folder as file", Op::OpenOutput, dir + u"/folder", EISDIR});
  // A std::ifstream opens a folder, as on Linux; its first read fails.
  cases.push_back({"folder as file", Op::OpenInput, dir + u"/folder", EIO});
  cases.push_back({"folder as file", Op::CopyOnto, dir + u"/folder", EISDIR});
  cases.push_back({"folder as file", Op::CommitOnto, dir + u"/folder", EISDIR});
  cases.push_back({"folder as file", Op::CommitFrom, dir + u"/folder", EISDIR});
  cases.push_back({"non-empty folder", Op::Remove, dir + u"/folder", ENOTEMPTY});
  // A file where a folder is expected.
  cases.push_back({"file as folder", Op::CreateFolder, dir + u"/file/sub", ENOTDIR});
  cases.push_back({"file as folder", Op::CreateFolders, dir + u"/file/sub/deeper", ENOTDIR});
  cases.push_back({"file as folder", Op::OpenOutput, dir + u"/file/x", ENOTDIR});
  cases.push_back({"file as folder", Op::CommitOnto, dir + u"/file/x", ENOTDIR});
  cases.push_back({"existing file", Op::CreateFolder, dir + u"/file", EEXIST});
  // The good file lies outside all the bad paths, so a rename that lost its source, or a failed
  // commit that harmed its target, shows up as a change to "other".
  check(local, dir + u"/other", cases);
}

TEST_F(BadInput, Iris) {
  zorvan::storage::vfs::StorageSystemReference storage;
  opc::VirtualFileSystemOps iri(storage);
  const std::u16string base = iri.normalizePath(upath());
  ASSERT_EQ(base.rfind(u"file:///", 0), 0u);
  const std::u16string hostless = base.substr(7); // "/..." after "file://"

  std::vector<Case> cases;
  // Malformed IRIs give EFAULT, even the empty one that is ENOENT as a native path; a scheme
  // without a provider gives EAFNOSUPPORT. The bad IRIs lean on entries that exist: %2F read as a
  // slash would reach folder/inside, and a host that was ignored would lead to the local file.
  for (Op op : {Op::CreateFolder, Op::OpenOutput, Op::CopyOnto, Op::RenameOnto, Op::CommitOnto,
                Op::Size, Op::Remove, Op::CommitFrom}) {
    cases.push_back({"empty string", op, u"", EFAULT});
    cases.push_back({"%00 in a segment", op, base + u"/file%00x", EFAULT});
    cases.push_back({"%2F in a segment", op, base + u"/folder%2Finside", EFAULT});
    cases.push_back(
        {"foreign host", op, u"file://elsewhere.example" + hostless + u"/file", EFAULT});
    cases.push_back(
        {"unserved scheme", op, u"http://example.com" + hostless + u"/file", EAFNOSUPPORT});
    cases.push_back({"native path", op, upath("file"), EFAULT});
  }
  // The storage layer has no kind for "is a folder" or "not a folder": a
  // folder read or written as a file is NotSupported (95), a path through a
  // file NotFound (2).
  cases.push_back({"folder as file", Op::Size, base + u"/folder", EOPNOTSUPP});
  cases.push_back({"folder as file", Op::OpenOutput, base + u"/folder", EOPNOTSUPP});
  cases.push_back({"folder as file", Op::OpenInput, base + u"/folder", EOPNOTSUPP});
  cases.push_back({"folder as file", Op::CommitOnto, base + u"/folder", EOPNOTSUPP});
  // The commit itself refuses a folder as its source, the same on both back-ends.
  cases.push_back({"folder as file", Op::CommitFrom, base + u"/folder", EISDIR});
  cases.push_back({"non-empty folder", Op::Remove, base + u"/folder", ENOTEMPTY});
  cases.push_back({"file as folder", Op::List, base + u"/file", ENOENT});
  cases.push_back({"file as folder", Op::CreateFolder, base + u"/file/sub", ENOENT});
  cases.push_back({"file as folder", Op::OpenOutput, base + u"/file/x", ENOENT});
  check(iri, base + u"/other", cases);
}

TEST_F(BadInput, DotSegmentsResolveInsideTheNamedFolder) {
  zorvan::storage::vfs::StorageSystemReference storage;
  opc::VirtualFileSystemOps iri(storage);
  const std::u16string base = iri.normalizePath(upath());
  struct Case {
    const char* name;
    std::u16string iri;
    std::string created; // relative to the test folder
  } cases[] = {
      {"dot-dot", base + u"/folder/../made1", "made1"},
      {"dot", base + u"/./folder/./made2", "folder/made2"},
      {"encoded dot-dot", base + u"/folder/%2E%2E/made3", "made3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(dir_);
    boost::system::error_code ec;
    iri.createFolder(c.iri, ec);
    ASSERT_FALSE(ec.failed()) << ec.message();
    struct stat st {};
    ASSERT_EQ(::lstat(path(c.created).c_str(), &st), 0) << "not created where the IRI names";
    // The new folder, and the time of the folder that now holds it.
    const fs::path made = path(c.created);
    std::string changes = describeChanges(before, snapshot(dir_));
    // Takes the two expected changes out of the text, so that whatever is left is a surprise. For
    // made2 the parent is "folder", which has an entry and gets a new time. For made1 and made3 it
    // is the test folder, which no snapshot contains, so that name is simply not found.
    for (const std::string& expected : {" +" + made.string(), " ~" + made.parent_path().string()}) {
      const std::size_t at = changes.find(expected);
      if (at != std::string::npos) changes.erase(at, expected.size());
    }
    EXPECT_EQ(changes, "") << "something else changed";
  }
}

TEST_F(BadInput, UndecodableNamesOnDiskStayReachable) {
  opc::LocalFileSystemOps local;
  // The bytes FF and FE never occur in UTF-8, so this name has no ordinary decoding.
  const std::string raw = path("raw-\xff\xfe.bin");
  { std::ofstream(raw, std::ios::binary) << "raw bytes"; }
  std::vector<std::u16string> files;
  local.getFiles(upath(), files, false);
  std::u16string listed;
  for (const auto& f : files)
    if (f.find(u"raw-") != std::u16string::npos) listed = f;
  ASSERT_FALSE(listed.empty());
  // Each undecodable byte is added to U+DC00, so FF becomes U+DCFF and FE becomes U+DCFE. That can
  // be reversed, which is why toUDEString below gives back the exact name on disk.
  EXPECT_NE(listed.find(u"\xDCFF\xDCFE"), std::u16string::npos)
      << "bytes not kept as U+DC80..U+DCFF";
  EXPECT_EQ(opc::toUDEString(listed), raw);
  EXPECT_EQ(local.getSizeInBytes(listed), 9u);
  const auto before = snapshot(dir_);
  local.rename(listed, upath("decoded.bin"));
  EXPECT_EQ(readFile("decoded.bin"), "raw bytes");
  auto after = snapshot(dir_);
  // A rename takes one entry away and adds one, so the count stays the same; a copy left behind
  // would raise it.
  EXPECT_EQ(after.size(), before.size()) << "the rename made or lost an entry";
  EXPECT_EQ(after.count(raw), 0u);
}

} // namespace
