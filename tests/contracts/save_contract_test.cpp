// SPDX-License-Identifier: Apache-2.0
// The save contract, run against every back-end and saver that instantiate
// it: with and without a backup, a new target, a read-only target, and the
// failures with their codes and message.

#include "contracts/save_contract.hpp"
#include "support/save_routes.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace opcfs_contract {

namespace {

using boost::system::error_code;
using opcfs_test::keepBackup;

// The save's message must start with this text, two closing spaces included; the cause follows it
// and is not compared.
constexpr const char* kPrefix = "replaceFileWithBackup failed: Could not commit changes:  ";

class ReplaceFileWithBackup final : public Saver {
public:
  const char* name() const override { return "replaceFileWithBackup"; }
  SaveOutcome save(opc::FileSystemOps& targetOps, const std::u16string& target,
                   opc::FileSystemOps& sourceOps, const std::u16string& source,
                   const opc::CommitOptions& options) const override {
    // Starts out as a success with an empty code. Only opc::Exception becomes a failed outcome; an
    // exception of another type leaves save() and fails the test by itself.
    SaveOutcome out;
    try {
      targetOps.replaceFileWithBackup(target, sourceOps, source, options);
    } catch (const opc::Exception& e) {
      out.failed = true;
      out.what = e.what();
      out.code = e.code();
    }
    return out;
  }
};

bool writable(opc::FileSystemOps& ops, const std::u16string& path) {
  return (ops.getPermissions(path) & opc::Perms::owner_write) != 0;
}

} // namespace

// Made on the first call and kept until the program ends, so the pointer that allSavers() hands
// out stays valid in every test parameter.
const Saver& replaceFileWithBackup() {
  static const ReplaceFileWithBackup saver;
  return saver;
}

void SaveContract::SetUp() {
  backEnd_ = std::get<0>(GetParam()).make();
  // Must come before the null check: a back-end that skipped the test returns null too, and the
  // assertion would turn that skip into a failure.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(backEnd_);
  capabilities_ = backEnd_->capabilities();
  ASSERT_TRUE(ops().isFolder(backEnd_->folder()));
}

// A failed assertion here ends put() only; the calling test runs on unless it checks for fatal
// failures.
void SaveContract::put(const std::string& name, const std::string& content) {
  auto out = ops().createOutputStream(at(name), std::ios_base::out | std::ios_base::binary);
  ASSERT_TRUE(out);
  out->write(content.data(), static_cast<std::streamsize>(content.size()));
  // Pushes buffered bytes out first, so that good() can see a write that failed late.
  out->flush();
  ASSERT_TRUE(out->good()) << "writing " << name;
}

// A file that cannot be opened, for whatever reason, reads as "<missing>", which keeps it apart
// from an empty file: that one yields "", as inserting no characters only sets the fail bit on
// `text`.
std::string SaveContract::get(const std::string& name) {
  error_code ec;
  auto in = ops().createInputStream(at(name), std::ios_base::in | std::ios_base::binary, ec);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in->rdbuf();
  return text.str();
}

// The error is dropped on purpose, as a back-end without modes may refuse. Callers therefore read
// the mode back and compare with that, not with 0640.
void SaveContract::privateMode(const std::string& name) {
  error_code ec;
  ops().setPermissions(at(name), static_cast<opc::Perms::Perms_tag>(0640), ec);
}

std::vector<std::string> SaveContract::names() {
  std::vector<std::u16string> files;
  // The failure cases count on this listing leaving out subfolders and what they hold: "folder"
  // and "folder/inside" exist there, yet only "new" and "pkg" are expected.
  ops().getFiles(backEnd_->folder(), files, false);
  std::vector<std::string> out;
  const std::u16string prefix = backEnd_->folder() + u"/";
  for (const auto& f : files) {
    EXPECT_EQ(f.compare(0, prefix.size(), prefix), 0);
    // With the folder "/tmp/t" the prefix has 7 units, so "/tmp/t/pkg" gives "pkg". The next line
    // narrows unit by unit, which holds for ASCII names only.
    const std::u16string name = f.substr(prefix.size());
    out.emplace_back(name.begin(), name.end());
  }
  // Callers compare with lists written in sorted order, whatever order the back-end lists in.
  std::sort(out.begin(), out.end());
  return out;
}

SaveOutcome SaveContract::save(const std::string& target, const std::string& source,
                               const opc::CommitOptions& options) {
  return std::get<1>(GetParam())->save(ops(), at(target), ops(), at(source), options);
}

namespace {

using Names = std::vector<std::string>;

TEST_P(SaveContract, WithoutBackupTheTargetIsReplacedInPlace) {
  put("pkg", "old");
  put("new", "new content");
  privateMode("pkg");
  const auto mode = ops().getPermissions(at("pkg"));
  bool called = false;
  opc::CommitOptions options;
  // Everything else stays at its default, so this case also pins down that a save keeps no backup
  // unless told to.
  options.backupCreatedFcn([&](const std::u16string&) { called = true; });
  const SaveOutcome out = save("pkg", "new", options);
  ASSERT_FALSE(out.failed) << out.what;
  EXPECT_EQ(get("pkg"), "new content");
  // The source is copied, not moved.
  EXPECT_EQ(get("new"), "new content");
  EXPECT_EQ(ops().getPermissions(at("pkg")), mode) << "the old mode carried over";
  EXPECT_FALSE(called);
  EXPECT_EQ(names(), (Names{"new", "pkg"}));
}

TEST_P(SaveContract, WithBackupTheOldContentAndTimeStay) {
  put("pkg", "old");
  put("new", "new content");
  put("pkg.bak", "stale");
  privateMode("pkg");
  // Time and mode have to be read before the save, while "pkg" is still the old file.
  const auto oldTime = ops().getLastModifiedTime(at("pkg"));
  const auto oldMode = ops().getPermissions(at("pkg"));
  std::vector<std::u16string> reported;
  std::string targetWhenReported;
  opc::CommitOptions options = keepBackup(&reported);
  // Reading the target inside the callback fixes the order: a report made before the replacement
  // would see "old". The callback fills `reported` itself, and exactly one entry is expected.
  options.backupCreatedFcn([&](const std::u16string& name) {
    reported.push_back(name);
    targetWhenReported = get("pkg");
  });
  const SaveOutcome out = save("pkg", "new", options);
  ASSERT_FALSE(out.failed) << out.what;
  EXPECT_EQ(get("pkg"), "new content");
  EXPECT_EQ(get("pkg.bak"), "old") << "a stale backup is replaced";
  EXPECT_EQ(ops().getPermissions(at("pkg")), oldMode);
  EXPECT_EQ(ops().getPermissions(at("pkg.bak")), oldMode);
  EXPECT_EQ(reported, std::vector<std::u16string>{at("pkg.bak")});
  EXPECT_EQ(targetWhenReported, "new content") << "reported once the target is replaced";
  const auto backupTime = ops().getLastModifiedTime(at("pkg.bak"));
  // A store may round times: 12:00:00.7 kept as 12:00:00 is 0.7 s off and passes. Where times are
  // not kept, the backup bears the time of its own making, which can only be checked as no earlier
  // than the old one.
  if (capabilities_.keepsTimes)
    EXPECT_LT((backupTime - oldTime).abs(), boost::posix_time::seconds(1));
  else
    EXPECT_GE(backupTime, oldTime);
  EXPECT_EQ(names(), (Names{"new", "pkg", "pkg.bak"}));
}

TEST_P(SaveContract, ANewTargetIsCreatedWritableAndBacksNothingUp) {
  put("new", "new content");
  std::vector<std::u16string> reported;
  const SaveOutcome out = save("pkg", "new", keepBackup(&reported));
  ASSERT_FALSE(out.failed) << out.what;
  EXPECT_EQ(get("pkg"), "new content");
  EXPECT_TRUE(writable(ops(), at("pkg")));
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(names(), (Names{"new", "pkg"}));
}

TEST_P(SaveContract, AReadOnlyTargetStaysReadOnly) {
  if (!capabilities_.writableFlag)
    GTEST_SKIP() << std::get<0>(GetParam()).name << " cannot mark a file read-only";
  put("pkg", "old");
  put("new", "new content");
  ops().setPermissions(at("pkg"), static_cast<opc::Perms::Perms_tag>(0444));
  ASSERT_FALSE(writable(ops(), at("pkg")));
  // The order matters: the round without a backup expects no "pkg.bak", which the other round
  // leaves behind. The second save meets the target the first one left, still read-only.
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup" : "without backup");
    std::vector<std::u16string> reported;
    opc::CommitOptions options = keepBackup(&reported);
    options.removeBackup(!backup);
    const SaveOutcome out = save("pkg", "new", options);
    ASSERT_FALSE(out.failed) << out.what;
    EXPECT_EQ(get("pkg"), "new content");
    EXPECT_FALSE(writable(ops(), at("pkg")));
    EXPECT_EQ(names(), (backup ? Names{"new", "pkg", "pkg.bak"} : Names{"new", "pkg"}));
  }
  EXPECT_FALSE(writable(ops(), at("pkg.bak"))) << "the backup has the old mode";
}

// Each failure keeps the target as it was, leaves nothing behind, and says
// so with the save's own prefix and the cause's code.
TEST_P(SaveContract, FailuresLeaveTheTargetAndSayWhy) {
  struct Case {
    const char* name;
    const char* target;
    const char* source;
    int code;
  };
  // The codes of the common contract; a back-end's knownDeviations may put another in their place.
  const Case cases[] = {
      {"missing source", "pkg", "missing", ENOENT},
      {"source is a folder", "pkg", "folder", EISDIR},
      {"target is a folder", "folder", "new", EISDIR},
  };
  put("pkg", "old");
  put("new", "new content");
  ops().createFolder(at("folder"));
  // Gives the folder content, so that a save that emptied or replaced it would show.
  put("folder/inside", "kept");
  // All six saves share one set of files, which works because a failed save must change nothing.
  for (const bool backup : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (backup ? ", with backup" : ", without backup"));
      std::vector<std::u16string> reported;
      opc::CommitOptions options = keepBackup(&reported);
      options.removeBackup(!backup);
      const SaveOutcome out = save(c.target, c.source, options);
      EXPECT_TRUE(out.failed);
      // The key is the bare name without a backup and has a suffix with one, unlike the trace
      // text. A back-end that lists only "target is a folder" is thus still held to EISDIR when a
      // backup is kept.
      const auto deviation =
          capabilities_.knownDeviations.find(std::string(c.name) + (backup ? ", with backup" : ""));
      EXPECT_EQ(out.code.value(),
                deviation == capabilities_.knownDeviations.end() ? c.code : deviation->second)
          << out.what;
      // Checked apart from the number, since the same value in another category is a different
      // error.
      EXPECT_EQ(out.code.category(), boost::system::generic_category()) << out.what;
      // Searching backwards from position 0 can match only at the start, so 0 means "begins with"
      // and anything else is npos.
      EXPECT_EQ(out.what.rfind(kPrefix, 0), 0u) << out.what;
      EXPECT_TRUE(reported.empty());
      EXPECT_EQ(get("pkg"), "old");
      EXPECT_EQ(get("folder/inside"), "kept");
      EXPECT_TRUE(ops().isFolder(at("folder")));
      // Shows that neither a backup nor a half-written file stayed behind.
      EXPECT_EQ(names(), (Names{"new", "pkg"}));
    }
  }
}

} // namespace

} // namespace opcfs_contract
