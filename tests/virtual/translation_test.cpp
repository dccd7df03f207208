// SPDX-License-Identifier: Apache-2.0
// Storage failures reach the caller of the virtual back-end as errno values
// of the generic category, with the storage layer's text.

#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using opcfs_test::ScriptedStorage;
namespace vfs = zorvan::storage::vfs;

// One scripted throw and what the caller must see of it. `raise` does the throwing, `errnoValue`
// is compared in the generic category, and `message` is the text that follows "exists failed: " in
// the throwing flavour.
struct Failure {
  std::string name;
  std::function<void()> raise;
  int errnoValue;
  std::string message;
};

// Builds the table of 42 cases: 15 known codes with and without a location, three codes outside
// that range, and nine single cases for the other exception types and text conversion. Errno
// values are written as plain numbers, so the test pins the values themselves.
std::vector<Failure> scriptedFailures() {
  // errno of each ErrorCode value, in ErrorCode order.
  const int errnos[] = {39, 6, 13, 17, 2, 30, 27, 11, 28, 5, 131, 95, 22, 20, 116};
  // The lambdas copy this string, because they run after the function has returned and its locals
  // are gone.
  const std::u16string where = u"test:///loc/entry";
  std::vector<Failure> cases;
  for (int code = 0; code < 15; ++code) {
    const auto value = static_cast<vfs::ErrorCode>(code);
    // With a default-constructed IRI the expected message is the bare text, with no ": " after it.
    cases.push_back({"code " + std::to_string(code) + " without location",
                     [value] { throw vfs::Exception(value, vfs::AbsoluteIRI(), "scripted"); },
                     errnos[code], "scripted"});
    cases.push_back(
        {"code " + std::to_string(code) + " with location",
         [value, where] { throw vfs::Exception(value, vfs::AbsoluteIRI(where), "scripted"); },
         errnos[code], "scripted: test:///loc/entry"});
  }
  // One value just past the last known code, one below the first and one far off. Each must fall
  // back to 5 and still keep its text and location.
  for (int code : {15, -1, 1000}) {
    const auto value = static_cast<vfs::ErrorCode>(code);
    cases.push_back(
        {"unknown code " + std::to_string(code),
         [value, where] { throw vfs::Exception(value, vfs::AbsoluteIRI(where), "scripted"); }, 5,
         "scripted: test:///loc/entry"});
  }
  // U+00E9 is a single UTF-16 unit but two UTF-8 bytes, C3 A9, so a conversion that merely
  // narrowed each unit would fail here.
  cases.push_back({"location converted to UTF-8",
                   [] {
                     throw vfs::Exception(vfs::NotFound, vfs::AbsoluteIRI(u"test:///caf\u00e9"),
                                          "scripted");
                   },
                   2, "scripted: test:///caf\xc3\xa9"});
  // The reason comes first and the rejected string after it, in the same order as text and
  // location above.
  cases.push_back({"invalid IRI",
                   [] { throw vfs::InvalidIRIException(u"bad iri", "Scripted reason"); }, 14,
                   "Scripted reason: bad iri"});
  cases.push_back({"invalid IRI with empty string",
                   [] { throw vfs::InvalidIRIException(u"", "Scripted reason"); }, 14,
                   "Scripted reason: "});
  // The front of the expected text is taken from an exception of the same kind, so the storage
  // layer's wording can change without breaking this case. Only the ": nosuch" ending is fixed
  // here.
  cases.push_back({"unsupported scheme",
                   [] { throw vfs::UnsupportedIRISchemeException(u"nosuch"); }, 97,
                   std::string(vfs::UnsupportedIRISchemeException(u"nosuch").what()) + ": nosuch"});
  cases.push_back({"runtime_error", [] { throw std::runtime_error("boom"); }, 5, "boom"});
  // The exception carries 13 while 5 is expected, so a translation that passed the code through
  // would be noticed.
  cases.push_back({"opc::Exception keeps its text, not its code",
                   [] { throw opc::Exception("opc boom", error_code(13, generic_category())); }, 5,
                   "opc boom"});
  // This is a std::exception with a text of its own, yet "logic" must not appear: outside the
  // runtime_error family the caller gets the fixed text.
  cases.push_back({"logic_error is no runtime_error", [] { throw std::logic_error("logic"); }, 5,
                   "Unknown error"});
  cases.push_back({"bad_alloc", [] { throw std::bad_alloc(); }, 5, "Unknown error"});
  // An int matches no handler for exception classes, so only a catch-all can turn it into an error
  // code.
  cases.push_back({"not an exception class", [] { throw 42; }, 5, "Unknown error"});
  return cases;
}

// Runs each scripted failure through both flavours of the same operation, which must agree on the
// code.
TEST(VirtualTranslation, ScriptedFailuresReachTheCaller) {
  ScriptedStorage s;
  opc::VirtualFileSystemOps ops(s.storage);
  for (const auto& c : scriptedFailures()) {
    SCOPED_TRACE(c.name);
    s.provider->hook = [&](const std::string& call) {
      if (call == "exists") c.raise();
    };
    const error_code expected(c.errnoValue, generic_category());

    error_code ec;
    // This flavour must not throw: an exception escaping here would fail the test.
    EXPECT_FALSE(ops.exists(u"test:///x", ec));
    EXPECT_EQ(ec, expected);

    try {
      ops.exists(u"test:///x");
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(e.code(), expected);
      // The operation's name is put in front of the translated text, as in "exists failed: boom".
      EXPECT_EQ(std::string(e.what()), "exists failed: " + c.message);
    }
  }
}

// 0xD800 is a lone surrogate, which has no valid UTF-8 form. The failure while building the
// message must not replace the original one, so code 14 is still expected.
TEST(VirtualTranslation, UnconvertibleTextStillGivesAFailure) {
  ScriptedStorage s;
  opc::VirtualFileSystemOps ops(s.storage);
  s.provider->hook = [](const std::string&) {
    throw vfs::InvalidIRIException(std::u16string(u"x") + char16_t(0xD800), "Scripted reason");
  };
  try {
    ops.isFile(u"test:///x");
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code(), error_code(14, generic_category()));
    // Finding the text at position 0 makes this a prefix check. What stands in for the surrogate
    // after "x" is left open.
    EXPECT_EQ(std::string(e.what()).rfind("isFile failed: Scripted reason: x", 0), 0u) << e.what();
  }
}

// Uses a default storage system without a scripted provider, so the failures come from the storage
// layer itself.
TEST(VirtualTranslation, StringsTheLayerRejects) {
  opc::VirtualFileSystemOps ops{vfs::StorageSystemReference()};
  struct Case {
    const char* name;
    std::u16string path;
    int errnoValue;
    std::string suffix;
  } cases[] = {
      {"not an IRI", u"not an iri", 14, ": not an iri"},
      {"scheme nobody serves", u"nosuch:///x", 97, ": nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ops.exists(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(e.code(), error_code(c.errnoValue, generic_category()));
      const std::string text = e.what();
      // Without this check a shorter text would make the unsigned subtraction below wrap around,
      // and substr would throw.
      ASSERT_GE(text.size(), c.suffix.size());
      EXPECT_EQ(text.substr(text.size() - c.suffix.size()), c.suffix) << text;
    }
  }
}

// A storage system with one folder and one file whose every call is refused.
class RefusingStorage : public ::testing::Test {
protected:
  void SetUp() override {
    s.provider->addFile(f, "data");
    s.provider->addFolder(u"test:///dir");
    s.provider->hook = [](const std::string&) {
      throw vfs::Exception(vfs::AccessDenied, vfs::AbsoluteIRI(u"test:///dir/f"));
    };
  }

  // Must stay declared before `ops`, which is initialised from its storage.
  ScriptedStorage s;
  opc::VirtualFileSystemOps ops{s.storage};
  const std::u16string f = u"test:///dir/f";
};

// Every operation that asks the storage layer catches its failure and gives
// its own failure value.
TEST_F(RefusingStorage, EveryStorageOperationReportsItsFailureValue) {
  struct Case {
    const char* name;
    std::function<bool(error_code&)> failureValue; // true when the result is the failure value
  } cases[] = {
      {"exists", [&](error_code& ec) { return !ops.exists(f, ec); }},
      {"isFile", [&](error_code& ec) { return !ops.isFile(f, ec); }},
      {"isFolder", [&](error_code& ec) { return !ops.isFolder(u"test:///dir", ec); }},
      {"getPermissions",
       [&](error_code& ec) { return ops.getPermissions(f, ec) == opc::Perms::perms_not_known; }},
      {"setPermissions",
       [&](error_code& ec) {
         // There is no result to inspect for the void operations, so they return true and leave
         // the proof to the checks on `ec` and the call count.
         ops.setPermissions(f, opc::Perms::owner_read, ec);
         return true;
       }},
      {"getLastModifiedTime",
       [&](error_code& ec) { return ops.getLastModifiedTime(f, ec).is_not_a_date_time(); }},
      {"setLastModifiedTime",
       [&](error_code& ec) {
         ops.setLastModifiedTime(f, boost::posix_time::ptime(boost::gregorian::date(2021, 3, 4)),
                                 ec);
         return true;
       }},
      {"getSizeInBytes", [&](error_code& ec) { return ops.getSizeInBytes(f, ec) == 0; }},
      {"getFiles",
       [&](error_code& ec) {
         // The entry put in beforehand shows that a failed listing neither clears nor extends the
         // caller's vector.
         std::vector<std::u16string> files{u"kept"};
         ops.getFiles(u"test:///dir", files, false, ec);
         return files == std::vector<std::u16string>{u"kept"};
       }},
      {"createInputStream",
       [&](error_code& ec) { return ops.createInputStream(f, std::ios_base::in, ec) == nullptr; }},
      {"createOutputStream",
       [&](error_code& ec) {
         return ops.createOutputStream(f, std::ios_base::out, ec) == nullptr;
       }},
      {"createFolder",
       [&](error_code& ec) {
         ops.createFolder(u"test:///dir/new", ec);
         return true;
       }},
      {"createFolders",
       [&](error_code& ec) {
         ops.createFolders(u"test:///dir/a/b", ec);
         return true;
       }},
      {"copy",
       [&](error_code& ec) {
         ops.copy(f, u"test:///dir/g", opc::ExistsMode::Overwrite, ec);
         return true;
       }},
      {"rename",
       [&](error_code& ec) {
         ops.rename(f, u"test:///dir/g", ec);
         return true;
       }},
      {"remove",
       [&](error_code& ec) {
         ops.remove(f, ec);
         return true;
       }},
      {"removeAll",
       [&](error_code& ec) {
         ops.removeAll(u"test:///dir", ec);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider records a call before the hook throws, so refused calls count too. An operation
    // that failed without asking the provider would leave the number unchanged.
    const auto before = s.provider->calls.size();
    error_code ec;
    EXPECT_TRUE(c.failureValue(ec));
    EXPECT_EQ(ec, error_code(13, generic_category()));
    EXPECT_GT(s.provider->calls.size(), before) << "the storage layer was not asked";
  }
  // Counts the file and the folder from SetUp. It would notice a node added or removed, but not
  // changed content.
  EXPECT_EQ(s.provider->nodes.size(), 2u) << "a failed operation changed the storage";
}

// The exact text and code of each operation's failure through the throwing
// flavour: a storage failure, and a string the layer does not take as an IRI.
TEST_F(RefusingStorage, EveryOperationReportsItsExactMessageAndCode) {
  const std::u16string bad = u"not an iri";
  std::string invalid;
  // Takes the expected text from the storage layer by provoking the same rejection, so its wording
  // is not repeated here.
  try {
    (void)vfs::AbsoluteIRI(bad);
  } catch (const vfs::InvalidIRIException& e) {
    invalid = std::string(e.what()) + ": not an iri";
  }
  // Stops the test if the layer accepted the string, since the later comparisons would then have
  // no expected text.
  ASSERT_FALSE(invalid.empty());
  // The hook gives no text of its own, so the part before the location is what the layer supplies
  // for the code.
  const std::string denied = "Access denied: test:///dir/f";
  const error_code deniedCode(13, generic_category());
  const error_code invalidCode(14, generic_category());
  const boost::posix_time::ptime time(boost::gregorian::date(2021, 3, 4));
  std::vector<std::u16string> files;

  struct Case {
    const char* operation;
    std::function<void()> call;
    std::string message;
    error_code code;
  } cases[] = {
      {"exists", [&] { ops.exists(f); }, denied, deniedCode},
      {"isFile", [&] { ops.isFile(f); }, denied, deniedCode},
      {"isFolder", [&] { ops.isFolder(f); }, denied, deniedCode},
      {"getPermissions", [&] { ops.getPermissions(f); }, denied, deniedCode},
      {"setPermissions", [&] { ops.setPermissions(f, opc::Perms::owner_read); }, denied,
       deniedCode},
      {"getLastModifiedTime", [&] { ops.getLastModifiedTime(f); }, denied, deniedCode},
      {"setLastModifiedTime", [&] { ops.setLastModifiedTime(f, time); }, denied, deniedCode},
      {"getSizeInBytes", [&] { ops.getSizeInBytes(f); }, denied, deniedCode},
      {"getFiles", [&] { ops.getFiles(u"test:///dir", files, true); }, denied, deniedCode},
      {"createInputStream", [&] { ops.createInputStream(f, std::ios_base::in); }, denied,
       deniedCode},
      {"createOutputStream", [&] { ops.createOutputStream(f, std::ios_base::out); }, denied,
       deniedCode},
      {"createFolder", [&] { ops.createFolder(u"test:///dir/new"); }, denied, deniedCode},
      {"createFolders", [&] { ops.createFolders(u"test:///dir/a/b"); }, denied, deniedCode},
      {"copy", [&] { ops.copy(f, u"test:///dir/g", opc::ExistsMode::Overwrite); }, denied,
       deniedCode},
      {"rename", [&] { ops.rename(f, u"test:///dir/g"); }, denied, deniedCode},
      {"remove", [&] { ops.remove(f); }, denied, deniedCode},
      {"removeAll", [&] { ops.removeAll(u"test:///dir"); }, denied, deniedCode},
      {"getTempName", [&] { ops.getTempName(u"test:///dir"); }, denied, deniedCode},
      {"exists", [&] { ops.exists(bad); }, invalid, invalidCode},
      {"getTempName", [&] { ops.getTempName(bad); }, invalid, invalidCode},
      {"getParentPath", [&] { ops.getParentPath(bad); }, invalid, invalidCode},
      {"appendPath", [&] { ops.appendPath(bad, u"x"); }, invalid, invalidCode},
      {"normalizePath", [&] { ops.normalizePath(u"nosuch:///x"); },
       std::string(vfs::UnsupportedIRISchemeException(u"nosuch").what()) + ": nosuch",
       error_code(97, generic_category())},
  };
  for (const auto& c : cases) {
    // The parentheses make a std::string first; adding " " straight to `operation` would add two
    // pointers and not compile.
    SCOPED_TRACE(c.operation + (" " + c.message));
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.operation) + " failed: " + c.message);
      EXPECT_EQ(e.code(), c.code) << e.code().message();
    }
  }
  // The getFiles case was given this vector, and its refused call must have added nothing.
  EXPECT_TRUE(files.empty());
}

} // namespace
