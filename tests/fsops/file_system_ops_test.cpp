// SPDX-License-Identifier: Apache-2.0
// The two reporting flavours of the operations interface, over a back-end
// whose every operation reports what the test scripts.

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using boost::system::error_code;

// Link between a test and its back-end: the test fills in what the next operation should report,
// and the back-end writes lastCall for the test to read. Both use the same object, so changes
// between calls take effect.
struct Script {
  std::string message;            // written on failure
  // Optional, so that leaving the caller's code untouched differs from assigning a code of value
  // 0.
  std::optional<error_code> code; // assigned when set
  std::string lastCall;           // name of the virtual operation that ran
  std::u16string localPathOut;    // what doGetLocalPath writes
  bool localPathResult = true;
  // Makes an operation throw a std::logic_error in place of reporting through message and code.
  bool throwFromOperation = false;
};

// Sets both message and code, which makes every operation that goes through report() fail the same
// way.
Script failing(const std::string& message, error_code code) {
  Script script;
  script.message = message;
  script.code = code;
  return script;
}

// Each override forwards to report() or reportVoid() with its own name, so a public method that
// reached the wrong virtual operation would show in lastCall. doGetLocalPath and doIsAbsolutePath
// have no error parameters and record their names directly.
class ScriptedOps : public opc::FileSystemOps {
public:
  // Keeps a reference, so the script must outlive this object.
  explicit ScriptedOps(Script& script) : s_(script) {}

protected:
  // The name is recorded before anything can throw. Without a scripted code, message and ec stay
  // as they came in, which leaves clearing an old code to the public method. The value is returned
  // on failure too. Callers name T explicitly where a literal or nullptr wouldn't deduce the
  // return type.
  template <class T> T report(const char* name, std::string& message, error_code& ec, T value) {
    s_.lastCall = name;
    if (s_.throwFromOperation) throw std::logic_error("escaped");
    if (s_.code) {
      message = s_.message;
      ec = *s_.code;
    }
    return value;
  }
  // Reuses report() with a dummy int, so operations without a result follow the same rules.
  void reportVoid(const char* name, std::string& message, error_code& ec) {
    report<int>(name, message, ec, 0);
  }

  std::u16string doGetTempName(const std::u16string&, std::string& m, error_code& ec) override {
    return report<std::u16string>("doGetTempName", m, ec, u"tmp");
  }
  std::u16string doGetParentPath(const std::u16string&, std::string& m, error_code& ec) override {
    return report<std::u16string>("doGetParentPath", m, ec, u"parent");
  }
  std::u16string doGetFilename(const std::u16string&, std::string& m, error_code& ec) override {
    return report<std::u16string>("doGetFilename", m, ec, u"name");
  }
  std::u16string doGetExtension(const std::u16string&, std::string& m, error_code& ec) override {
    return report<std::u16string>("doGetExtension", m, ec, u"ext");
  }
  // Joins the two arguments with a bar, so a test can see that both arrived and in which order:
  // "/a" and "b" give "/a|b".
  std::u16string doAppendPath(const std::u16string& b, const std::u16string& r, std::string& m,
                              error_code& ec) override {
    return report<std::u16string>("doAppendPath", m, ec, b + u"|" + r);
  }
  std::u16string doNormalizePath(const std::u16string& p, std::string& m, error_code& ec) override {
    return report<std::u16string>("doNormalizePath", m, ec, p);
  }
  // Writes the path even when the result is false. That lets a test check that the public method,
  // not the back-end, empties the out parameter.
  bool doGetLocalPath(const std::u16string&, std::u16string& local) override {
    s_.lastCall = "doGetLocalPath";
    local = s_.localPathOut;
    return s_.localPathResult;
  }
  // Can't report an error. A path counts as absolute when its first character is a slash; an empty
  // path doesn't.
  bool doIsAbsolutePath(const std::u16string& p) override {
    s_.lastCall = "doIsAbsolutePath";
    return !p.empty() && p[0] == u'/';
  }
  bool doExists(const std::u16string&, std::string& m, error_code& ec) override {
    return report("doExists", m, ec, true);
  }
  bool doIsFile(const std::u16string&, std::string& m, error_code& ec) override {
    return report("doIsFile", m, ec, true);
  }
  bool doIsFolder(const std::u16string&, std::string& m, error_code& ec) override {
    return report("doIsFolder", m, ec, true);
  }
  bool doIsSymlink(const std::u16string&, std::string& m, error_code& ec) override {
    return report("doIsSymlink", m, ec, true);
  }
  opc::Perms::Perms_tag doGetPermissions(const std::u16string&, std::string& m,
                                         error_code& ec) override {
    return report("doGetPermissions", m, ec, static_cast<opc::Perms::Perms_tag>(0644));
  }
  void doSetPermissions(const std::u16string&, opc::Perms::Perms_tag, std::string& m,
                        error_code& ec) override {
    reportVoid("doSetPermissions", m, ec);
  }
  boost::posix_time::ptime doGetLastModifiedTime(const std::u16string&, std::string& m,
                                                 error_code& ec) override {
    return report("doGetLastModifiedTime", m, ec,
                  boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5)));
  }
  void doSetLastModifiedTime(const std::u16string&, boost::posix_time::ptime, std::string& m,
                             error_code& ec) override {
    reportVoid("doSetLastModifiedTime", m, ec);
  }
  std::uint64_t doGetSizeInBytes(const std::u16string&, std::string& m, error_code& ec) override {
    return report<std::uint64_t>("doGetSizeInBytes", m, ec, 42);
  }
  std::u16string doGetLinkTarget(const std::u16string&, std::string& m, error_code& ec) override {
    return report<std::u16string>("doGetLinkTarget", m, ec, u"target");
  }
  // The entry is added before the outcome is reported, so the list grows even when a failure is
  // scripted.
  void doGetFiles(const std::u16string&, std::vector<std::u16string>& files, bool, std::string& m,
                  error_code& ec) override {
    files.push_back(u"listed");
    reportVoid("doGetFiles", m, ec);
  }
  // The stream is null even on success. That is enough here, as the tests look only at which
  // operation ran and what it reported.
  std::shared_ptr<std::istream> doCreateInputStream(const std::u16string&, std::ios_base::openmode,
                                                    std::string& m, error_code& ec) override {
    return report<std::shared_ptr<std::istream>>("doCreateInputStream", m, ec, nullptr);
  }
  std::shared_ptr<std::ostream> doCreateOutputStream(const std::u16string&, std::ios_base::openmode,
                                                     std::string& m, error_code& ec) override {
    return report<std::shared_ptr<std::ostream>>("doCreateOutputStream", m, ec, nullptr);
  }
  void doCreateFolder(const std::u16string&, std::string& m, error_code& ec) override {
    reportVoid("doCreateFolder", m, ec);
  }
  void doCreateFolders(const std::u16string&, std::string& m, error_code& ec) override {
    reportVoid("doCreateFolders", m, ec);
  }
  void doCreateSymlink(const std::u16string&, const std::u16string&, std::string& m,
                       error_code& ec) override {
    reportVoid("doCreateSymlink", m, ec);
  }
  void doCopy(const std::u16string&, const std::u16string&, opc::ExistsMode, std::string& m,
              error_code& ec) override {
    reportVoid("doCopy", m, ec);
  }
  void doRename(const std::u16string&, const std::u16string&, std::string& m,
                error_code& ec) override {
    reportVoid("doRename", m, ec);
  }
  void doRemove(const std::u16string&, std::string& m, error_code& ec) override {
    reportVoid("doRemove", m, ec);
  }
  void doRemoveAll(const std::u16string&, std::string& m, error_code& ec) override {
    reportVoid("doRemoveAll", m, ec);
  }
  // Only reports, without replacing a file, so these tests cover the public wrapper and not the
  // commit steps.
  void doReplaceFileWithBackup(const std::u16string&, FileSystemOps&, const std::u16string&,
                               const opc::CommitOptions&, std::string& m, error_code& ec) override {
    reportVoid("doReplaceFileWithBackup", m, ec);
  }

private:
  Script& s_;
};

// One row per public operation: how to call each flavour, the virtual
// operation it must reach and the prefix of its exception text.
struct Operation {
  // Serves as the trace label and also as the start of the expected exception text, so it must
  // match the public method's name exactly.
  const char* name;
  const char* virtualName;
  std::function<void(opc::FileSystemOps&)> throwing;
  std::function<void(opc::FileSystemOps&, error_code&)> withCode; // empty: no such flavour
};

// Builds the table anew on each call. Adding a row is enough for the tests that loop over the
// table to cover a further operation.
std::vector<Operation> operations() {
  // Static objects aren't captured by [=]; the lambdas refer to them directly, and they are still
  // alive after this function returns. files needs this for a second reason: a captured copy would
  // be const inside the lambda, while getFiles appends to it.
  static opc::CommitOptions options;
  static std::vector<std::u16string> files;
  // This and the locals below are captured by value, so each row keeps its own copies once the
  // function has ended.
  const std::u16string p = u"/p";
  const auto in = std::ios_base::in;
  const auto out = std::ios_base::out;
  const auto perms = static_cast<opc::Perms::Perms_tag>(0600);
  // Default constructed, so it is not_a_date_time. The scripted back-end ignores the value.
  const boost::posix_time::ptime t;
  // The generic lambdas take their parameter types from the std::function members they are stored
  // in. A nullptr in the last column makes an empty function, which marks an operation that has
  // only the throwing flavour. The replaceFileWithBackup row passes the same object as target and
  // source back-end.
  return {
      {"exists", "doExists", [=](auto& o) { o.exists(p); },
       [=](auto& o, auto& ec) { o.exists(p, ec); }},
      {"isFile", "doIsFile", [=](auto& o) { o.isFile(p); },
       [=](auto& o, auto& ec) { o.isFile(p, ec); }},
      {"isFolder", "doIsFolder", [=](auto& o) { o.isFolder(p); },
       [=](auto& o, auto& ec) { o.isFolder(p, ec); }},
      {"isSymlink", "doIsSymlink", [=](auto& o) { o.isSymlink(p); },
       [=](auto& o, auto& ec) { o.isSymlink(p, ec); }},
      {"getPermissions", "doGetPermissions", [=](auto& o) { o.getPermissions(p); },
       [=](auto& o, auto& ec) { o.getPermissions(p, ec); }},
      {"setPermissions", "doSetPermissions", [=](auto& o) { o.setPermissions(p, perms); },
       [=](auto& o, auto& ec) { o.setPermissions(p, perms, ec); }},
      {"getLastModifiedTime", "doGetLastModifiedTime", [=](auto& o) { o.getLastModifiedTime(p); },
       [=](auto& o, auto& ec) { o.getLastModifiedTime(p, ec); }},
      {"setLastModifiedTime", "doSetLastModifiedTime",
       [=](auto& o) { o.setLastModifiedTime(p, t); },
       [=](auto& o, auto& ec) { o.setLastModifiedTime(p, t, ec); }},
      {"getSizeInBytes", "doGetSizeInBytes", [=](auto& o) { o.getSizeInBytes(p); },
       [=](auto& o, auto& ec) { o.getSizeInBytes(p, ec); }},
      {"getLinkTarget", "doGetLinkTarget", [=](auto& o) { o.getLinkTarget(p); },
       [=](auto& o, auto& ec) { o.getLinkTarget(p, ec); }},
      {"getFiles", "doGetFiles", [=](auto& o) { o.getFiles(p, files, true); },
       [=](auto& o, auto& ec) { o.getFiles(p, files, true, ec); }},
      {"createInputStream", "doCreateInputStream", [=](auto& o) { o.createInputStream(p, in); },
       [=](auto& o, auto& ec) { o.createInputStream(p, in, ec); }},
      {"createOutputStream", "doCreateOutputStream", [=](auto& o) { o.createOutputStream(p, out); },
       [=](auto& o, auto& ec) { o.createOutputStream(p, out, ec); }},
      {"createFolder", "doCreateFolder", [=](auto& o) { o.createFolder(p); },
       [=](auto& o, auto& ec) { o.createFolder(p, ec); }},
      {"createFolders", "doCreateFolders", [=](auto& o) { o.createFolders(p); },
       [=](auto& o, auto& ec) { o.createFolders(p, ec); }},
      {"createSymlink", "doCreateSymlink", [=](auto& o) { o.createSymlink(p, p); },
       [=](auto& o, auto& ec) { o.createSymlink(p, p, ec); }},
      {"copy", "doCopy", [=](auto& o) { o.copy(p, p, opc::ExistsMode::Overwrite); },
       [=](auto& o, auto& ec) { o.copy(p, p, opc::ExistsMode::Overwrite, ec); }},
      {"rename", "doRename", [=](auto& o) { o.rename(p, p); },
       [=](auto& o, auto& ec) { o.rename(p, p, ec); }},
      {"remove", "doRemove", [=](auto& o) { o.remove(p); },
       [=](auto& o, auto& ec) { o.remove(p, ec); }},
      {"removeAll", "doRemoveAll", [=](auto& o) { o.removeAll(p); },
       [=](auto& o, auto& ec) { o.removeAll(p, ec); }},
      {"replaceFileWithBackup", "doReplaceFileWithBackup",
       [=](auto& o) { o.replaceFileWithBackup(p, o, p, options); },
       [=](auto& o, auto& ec) { o.replaceFileWithBackup(p, o, p, options, ec); }},
      {"getTempName", "doGetTempName", [=](auto& o) { o.getTempName(p); }, nullptr},
      {"getParentPath", "doGetParentPath", [=](auto& o) { o.getParentPath(p); }, nullptr},
      {"getFilename", "doGetFilename", [=](auto& o) { o.getFilename(p); }, nullptr},
      {"getExtension", "doGetExtension", [=](auto& o) { o.getExtension(p); }, nullptr},
      {"appendPath", "doAppendPath", [=](auto& o) { o.appendPath(p, p); }, nullptr},
      {"normalizePath", "doNormalizePath", [=](auto& o) { o.normalizePath(p); }, nullptr},
  };
}

TEST(FileSystemOpsTest, ThrowingFlavourPrefixesTheMessageAndKeepsTheCode) {
  // ENOSPC in the system category rather than the generic one, so that a code rebuilt in another
  // category on its way to the exception would be noticed.
  const error_code failure(ENOSPC, boost::system::system_category());
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    Script script = failing("disk full", failure);
    ScriptedOps ops(script);
    try {
      op.throwing(ops);
      // Reached only if nothing was thrown. Unlike FAIL, it doesn't end the test, so the remaining
      // operations are still checked.
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      // For the copy row, for instance, the whole text is "copy failed: disk full".
      EXPECT_EQ(std::string(op.name) + " failed: disk full", e.what());
      EXPECT_EQ(failure, e.code());
      // Compares the category objects by address, since each category is a single object.
      EXPECT_EQ(&boost::system::system_category(), &e.code().category());
    }
    // Checked after the catch, because the name is recorded even when the operation fails.
    EXPECT_EQ(op.virtualName, script.lastCall);
  }
}

TEST(FileSystemOpsTest, ThrowingFlavourWithAnEmptyMessageEndsInTheBlank) {
  Script script = failing("", error_code(EIO, boost::system::generic_category()));
  ScriptedOps ops(script);
  try {
    ops.exists(u"/x");
    FAIL() << "no exception";
  } catch (const opc::Exception& e) {
    // The prefix is added as it stands, with nothing trimmed, so the text ends in a colon and a
    // blank.
    EXPECT_STREQ("exists failed: ", e.what());
  }
}

TEST(FileSystemOpsTest, ErrorCodeFlavourClearsTheCodeOnSuccessAndReportsFailure) {
  for (const auto& op : operations()) {
    // The last rows, from getTempName to normalizePath, have no error_code flavour, and calling an
    // empty std::function would throw std::bad_function_call.
    if (!op.withCode) continue;
    SCOPED_TRACE(op.name);
    {
      Script script;
      ScriptedOps ops(script);
      // Starts with an old failure in ec. The back-end doesn't touch ec on success, so only the
      // public method can have cleared it.
      error_code ec(EBADF, boost::system::generic_category());
      op.withCode(ops, ec);
      EXPECT_FALSE(ec.failed());
      EXPECT_EQ(op.virtualName, script.lastCall);
    }
    {
      const error_code failure(EACCES, boost::system::generic_category());
      Script script = failing("denied", failure);
      ScriptedOps ops(script);
      // Here ec starts clean, so the failure found in it afterwards must be the scripted one. This
      // flavour hands over the code alone; the text "denied" doesn't reach the caller.
      error_code ec;
      op.withCode(ops, ec);
      EXPECT_EQ(failure, ec);
    }
  }
}

TEST(FileSystemOpsTest, ErrorCodeFlavourReturnsTheBackEndsResultUnchanged) {
  Script script;
  ScriptedOps ops(script);
  error_code ec;
  // These are the fixed values the overrides return, so a wrapper that dropped or changed a result
  // would show.
  EXPECT_EQ(42u, ops.getSizeInBytes(u"/x", ec));
  EXPECT_EQ(0644u, ops.getPermissions(u"/x", ec));
  EXPECT_EQ(u"target", ops.getLinkTarget(u"/x", ec));
  // appendPath has no error_code flavour, so it is called in the throwing one. The bar shows that
  // the base came first.
  EXPECT_EQ(u"/a|b", ops.appendPath(u"/a", u"b"));
}

TEST(FileSystemOpsTest, ACodeThatIsNoFailureDoesNotThrow) {
  // A code of value 0 is assigned, but it reports no failure.
  Script script = failing("ignored", error_code(0, boost::system::generic_category()));
  ScriptedOps ops(script);
  // Whether to throw depends on the code being a failure, not on a code having been assigned or a
  // message being present.
  EXPECT_NO_THROW(ops.rename(u"/a", u"/b"));
  // The result still comes through: the back-end's true is returned although it also wrote a
  // message.
  EXPECT_TRUE(ops.exists(u"/a"));
}

TEST(FileSystemOpsTest, OtherExceptionsPassThroughTheThrowingFlavour) {
  Script script;
  // No code is scripted, so the std::logic_error is the only sign of trouble. The wrapper must let
  // it through with its type unchanged and not turn it into an opc::Exception.
  script.throwFromOperation = true;
  ScriptedOps ops(script);
  EXPECT_THROW(ops.remove(u"/a"), std::logic_error);
  // Repeated with an operation that has only the throwing flavour.
  EXPECT_THROW(ops.normalizePath(u"/a"), std::logic_error);
}

TEST(FileSystemOpsTest, GetLocalPathEmptiesTheOutParameterWhenNotMapped) {
  Script script;
  // The back-end writes a path and yet says the name isn't mapped. The caller must see neither
  // this text nor the "old" it passed in.
  script.localPathOut = u"written anyway";
  script.localPathResult = false;
  ScriptedOps ops(script);
  std::u16string local = u"old";
  EXPECT_FALSE(ops.getLocalPath(u"x", local));
  EXPECT_TRUE(local.empty());

  // The back-end refers to this same script, so the change applies to the next call. Once the
  // result is true, the path is handed over as written.
  script.localPathResult = true;
  EXPECT_TRUE(ops.getLocalPath(u"x", local));
  EXPECT_EQ(u"written anyway", local);
  // isAbsolutePath has no error to report, so its answer is the back-end's answer.
  EXPECT_TRUE(ops.isAbsolutePath(u"/abs"));
  EXPECT_FALSE(ops.isAbsolutePath(u"rel"));
}

TEST(FileSystemOpsTest, ExceptionKeepsTextAndCode) {
  const error_code code(ENOENT, boost::system::generic_category());
  const opc::Exception e("text", code);
  EXPECT_STREQ("text", e.what());
  EXPECT_EQ(code, e.code());
  // opc::Exception can be used as a std::runtime_error, so handlers that know only the standard
  // types still get the full text, though not the code.
  const std::runtime_error& base = e;
  EXPECT_STREQ("text", base.what());
}

} // namespace
