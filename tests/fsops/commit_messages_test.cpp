// SPDX-License-Identifier: Apache-2.0
// What a failed save says, per route: the text of the step at fault ("copy
// failed: ", "rename failed: ", the commit's own texts), the caller's paths
// (never a temporary name), and the code; one table for the native back-end,
// a class derived from it, "file" IRIs and a share without pending files.

#include "support/save_routes.hpp"

#include <opc/commit_file.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace vfs = zorvan::storage::vfs;
using U16 = std::u16string;
using opcfs_test::narrow;
using opcfs_test::u16;

enum class Route { Native, Derived, FileIri, Share };

const char* nameOf(Route r) {
  switch (r) {
  case Route::Native:
    return "native path";
  case Route::Derived:
    return "derived class";
  case Route::FileIri:
    return "\"file\" IRI";
  case Route::Share:
    return "share";
  }
  return "?";
}

class CommitMessages : public opcfs_test::SaveRoutesTest {
protected:
  void SetUp() override {
    SaveRoutesTest::SetUp();
    share_->addFolder(u16(std::string(kShare) + "/folder"));
    share_->addFile(u16(std::string(kShare) + "/pkg"), "old");
    share_->addFile(u16(std::string(kShare) + "/new"), "new");
    fs::create_directories(path("folder/inside"));
    writeFile("pkg", "old");
    writeFile("new", "new");
    writeFile(longName(), "old");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  }

  /// A name whose backup names are longer than a file name may be.
  static std::string longName() { return std::string(252, 'c'); }

  opc::FileSystemOps& ops(Route r) {
    switch (r) {
    case Route::Native:
      return local_;
    case Route::Derived:
      return derived_;
    default:
      return virtual_;
    }
  }
  /// `name` as a path of route `r`, as the caller writes it and as a message shows it.
  std::string shown(Route r, const std::string& name) const {
    switch (r) {
    case Route::Native:
    case Route::Derived:
      return path(name);
    case Route::FileIri:
      return "file://" + path(name);
    case Route::Share:
      return std::string(kShare) + "/" + name;
    }
    return name;
  }
  U16 at(Route r, const std::string& name) const { return u16(shown(r, name)); }
};

struct Row {
  const char* what;
  /// The routes that fail so; each is checked on its own.
  std::vector<Route> routes;
  const char* target;
  const char* source;
  bool backup;
  /// The step's text after "Could not commit changes:  ", with {name} for a
  /// path of the route ("{pkg}").
  const char* text;
  int code;
  /// Sets the route up for the row (a refusal of the share); may be empty.
  std::function<void(opcfs_test::ScriptedProvider&, const U16& target)> script = {};
};

/// The routes of a row.
template <class... Routes> std::vector<Route> on(Routes... routes) {
  return {routes...};
}

// Replaces each "{name}" in `text` by the route's form of that name.
std::string expand(const std::string& text, const std::function<std::string(std::string)>& shown) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t open = text.find('{', i);
    if (open == std::string::npos) {
      out += text.substr(i);
      break;
    }
    const std::size_t close = text.find('}', open);
    out += text.substr(i, open - i) + shown(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

TEST_F(CommitMessages, EveryRouteNamesTheStepAtFaultAndTheCallersPaths) {
  const std::string big = longName();
  const auto refuse = [](vfs::ErrorCode code, const char* call) {
    return [code, call](opcfs_test::ScriptedProvider& share, const U16& target) {
      share.hook = [code, call, target](const std::string& name) {
        if (name == call) throw vfs::Exception(code, vfs::AbsoluteIRI(target));
      };
    };
  };
  const Row rows[] = {
      // The source is missing: the copy says so.
      {"missing source", on(Route::Native, Route::Derived), "pkg", "nosuch", false,
       "copy failed: Source does not exist: {nosuch}", ENOENT},
      {"missing source", on(Route::FileIri, Route::Share), "pkg", "nosuch", false,
       "copy failed: Entry not found: {nosuch}", ENOENT},
      // A source that is no file is refused before anything is written.
      {"source is a folder", on(Route::Native, Route::Derived, Route::FileIri, Route::Share), "pkg",
       "folder", false, "Source is a folder: {folder}", EISDIR},
      {"source is a FIFO", on(Route::Native, Route::Derived, Route::FileIri), "pkg", "fifo", false,
       "Source is not a regular file: {fifo}", EINVAL},
      // A folder at the target: the rename onto it is what cannot be done.
      {"target is a folder", on(Route::Native, Route::Derived), "folder", "new", false,
       "rename failed: qel:filesystem:FileIsDirectory: {folder}", EISDIR},
      {"target is a folder", on(Route::FileIri), "folder", "new", false,
       "rename failed: Operation not supported: {folder}", EOPNOTSUPP},
      {"move refused", on(Route::Share), "pkg", "new", false, "rename failed: Access denied: {pkg}",
       EACCES, refuse(vfs::AccessDenied, "move")},
      // The target's folder is missing: no new file can be made there.
      {"missing folder", on(Route::Native, Route::Derived), "nodir/pkg", "new", false,
       "copy failed: qel:filesystem:PathNotFound: {nodir/pkg}", ENOENT},
      {"missing folder", on(Route::FileIri), "nodir/pkg", "new", false,
       "copy failed: Entry not found: {nodir/pkg}", ENOENT},
      // Backup names longer than a name may be: the last attempt's name.
      {"backup name too long", on(Route::Native, Route::Derived), big.c_str(), "new", true,
       "copy failed: qel:filesystem:FileNameTooLarge: {backup5}", ENAMETOOLONG},
      {"backup name too long", on(Route::FileIri), big.c_str(), "new", true,
       "copy failed: Input/output error: {backup5}", EIO},
      {"backup refused", on(Route::Share), "pkg", "new", true, "copy failed: Access denied: {pkg}",
       EACCES, refuse(vfs::AccessDenied, "copy")},
  };
  const boost::system::error_code none;
  for (const Row& row : rows) {
    for (const Route route : row.routes) {
      SCOPED_TRACE(std::string(nameOf(route)) + ": " + row.what);
      share_->hook = nullptr;
      if (row.script) row.script(*share_, at(route, row.target));
      const auto shownName = [&](const std::string& name) {
        if (name == "backup5") return shown(route, row.target) + ".bak5";
        return shown(route, name);
      };
      const int code = row.code;
      const std::string expected = "Could not commit changes:  " + expand(row.text, shownName) +
                                   " " + boost::system::generic_category().message(code);
      opc::CommitOptions options;
      options.removeBackup(!row.backup);
      opc::FileSystemOps& o = ops(route);
      try {
        o.replaceFileWithBackup(at(route, row.target), o, at(route, row.source), options);
        ADD_FAILURE() << "the save succeeded";
      } catch (const opc::Exception& e) {
        EXPECT_EQ(e.what(), "replaceFileWithBackup failed: " + expected);
        EXPECT_EQ(e.code().value(), code);
      }
      boost::system::error_code ec;
      o.replaceFileWithBackup(at(route, row.target), o, at(route, row.source), options, ec);
      EXPECT_EQ(ec.value(), code) << "the error-code flavour";
      EXPECT_EQ(readFile("pkg"), "old");
      std::error_code missing;
      EXPECT_FALSE(fs::exists(path(row.target) + ".bak", missing));
      EXPECT_EQ(share_->content(u16(std::string(kShare) + "/pkg")), "old");
    }
  }
  share_->hook = nullptr;
  EXPECT_EQ(opcfs_test::namesIn(path()),
            (std::vector<std::string>{longName(), "fifo", "folder", "new", "pkg"}))
      << "a failed save left something behind";
}

// One cause, one code: a name longer than the file system allows gives the
// code that the back-end's other operations give it.
TEST_F(CommitMessages, ANameTooLongHasTheCodeOfTheBackEndsOtherOperations) {
  const std::string name(300, 'a');
  for (const Route r : {Route::Native, Route::Derived, Route::FileIri}) {
    SCOPED_TRACE(nameOf(r));
    boost::system::error_code size, save, commit;
    ops(r).getSizeInBytes(at(r, name), size);
    ASSERT_TRUE(size.failed());
    ops(r).replaceFileWithBackup(at(r, name), ops(r), at(r, "new"), opc::CommitOptions(), save);
    EXPECT_EQ(save, size);
    opc::CommitFile file(ops(r), at(r, name), opc::CommitOptions(), commit);
    if (!commit.failed()) file.commit(commit);
    EXPECT_EQ(commit, size);
  }
}

// The save object says what replaceFileWithBackup says, with its own prefix.
TEST_F(CommitMessages, TheSaveObjectNamesTheStepAtFaultToo) {
  for (const Route r : {Route::Native, Route::Derived, Route::FileIri}) {
    SCOPED_TRACE(nameOf(r));
    try {
      opc::CommitFile save(ops(r), at(r, "folder"));
      save.stream() << "new";
      save.commit();
      ADD_FAILURE() << "the save succeeded";
    } catch (const opc::Exception& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Could not commit changes:  rename failed: "), std::string::npos) << text;
      EXPECT_NE(text.find(shown(r, "folder") + " "), std::string::npos) << text;
      EXPECT_EQ(text.find(".tmp"), std::string::npos) << "a temporary name: " << text;
    }
    EXPECT_TRUE(fs::is_directory(path("folder/inside")));
  }
}

} // namespace
