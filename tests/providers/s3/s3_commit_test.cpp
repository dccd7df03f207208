// SPDX-License-Identifier: Apache-2.0
// The safe save onto the gateway: with a backup, when someone else changes
// the package meanwhile, and when the gateway stops in the middle.

#include "providers/s3/s3_fixture.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

using opcfs_test::S3Test;
using opcfs_test::widen;
namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

/// Bytes of a fixed pattern; `hook` runs once when `at` bytes were given.
class PatternBuf final : public std::streambuf {
public:
  PatternBuf(std::uint64_t size, std::uint64_t at, std::function<void()> hook)
      : size_(size), at_(at), hook_(std::move(hook)), chunk_(std::size_t{1} << 20) {}

protected:
  int_type underflow() override {
    if (hook_ && given_ >= at_) {
      hook_();
      hook_ = nullptr;
    }
    if (given_ >= size_) return traits_type::eof();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), size_ - given_));
    for (std::size_t i = 0; i < n; ++i)
      chunk_[i] = static_cast<char>((given_ + i) * 131 % 251);
    given_ += n;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

private:
  std::uint64_t size_, at_, given_ = 0;
  std::function<void()> hook_;
  std::vector<char> chunk_;
};

/// A native source whose content stream is a PatternBuf.
class PatternSource final : public opc::LocalFileSystemOps {
public:
  PatternSource(std::uint64_t size, std::uint64_t at, std::function<void()> hook)
      : size_(size), at_(at), hook_(std::move(hook)) {}

protected:
  std::shared_ptr<std::istream> doCreateInputStream(const std::u16string&, std::ios_base::openmode,
                                                    std::string&,
                                                    boost::system::error_code&) override {
    struct Stream : std::istream {
      explicit Stream(std::unique_ptr<PatternBuf> b) : std::istream(b.get()), buf(std::move(b)) {}
      std::unique_ptr<PatternBuf> buf;
    };
    return std::make_shared<Stream>(std::make_unique<PatternBuf>(size_, at_, hook_));
  }

private:
  std::uint64_t size_, at_;
  std::function<void()> hook_;
};

std::string patternBytes(std::uint64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

class S3CommitTest : public S3Test {
protected:
  void SetUp() override {
    S3Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A source file must exist: the commit asks what it is.
    char name[] = "/tmp/ocs-src-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    sourcePath_ = name;
    source_ = widen(sourcePath_);
  }
  void TearDown() override {
    if (!sourcePath_.empty()) std::remove(sourcePath_.c_str());
  }
  std::string sourcePath_;
  std::u16string source_;
  opc::LocalFileSystemOps local_;
};

TEST_F(S3CommitTest, ReplacesWithBackupAcrossSeveralParts) {
  put("pkg.zip", "old content");
  const auto oldTime = ops_.getLastModifiedTime(iri("pkg.zip"));
  const std::uint64_t size = (std::uint64_t{11} << 20) + 3;
  PatternSource source(size, size, nullptr);
  std::u16string reported;
  opc::CommitOptions options;
  options.removeBackup(false);
  options.backupCreatedFcn([&](const std::u16string& b) { reported = b; });

  ops_.replaceFileWithBackup(iri("pkg.zip"), source, source_, options);

  EXPECT_TRUE(get("pkg.zip") == patternBytes(size));
  EXPECT_EQ(get("pkg.zip.bak"), "old content");
  EXPECT_EQ(reported, iri("pkg.zip.bak"));
  EXPECT_EQ(ops_.getLastModifiedTime(iri("pkg.zip.bak")), oldTime);
  EXPECT_EQ(sorted(keys()), (std::vector<std::string>{"pkg.zip", "pkg.zip.bak"}));
  EXPECT_EQ(openUploads(), 0u);

  // Within the bucket: a server-side copy for the content.
  ops_.rename(iri("pkg.zip.bak"), iri("src.zip"));
  ops_.replaceFileWithBackup(iri("pkg.zip"), ops_, iri("src.zip"), options);
  EXPECT_TRUE(get("pkg.zip") == "old content");
  EXPECT_TRUE(get("pkg.zip.bak") == patternBytes(size));
}

TEST_F(S3CommitTest, AChangeBySomeoneElseMeanwhileFailsTheSave) {
  // The other client writes while this save is copying its content: with a
  // backup, the backup's copy is conditioned on the version the save found,
  // so their change is neither overwritten nor taken for the old content.
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup" : "without backup");
    put("pkg.zip", "old content");
    PatternSource source(1000, 10, [this] { put("pkg.zip", "their change"); });
    opc::CommitOptions options;
    options.removeBackup(!backup);
    try {
      ops_.replaceFileWithBackup(iri("pkg.zip"), source, source_, options);
      ADD_FAILURE() << "the save overwrote a change";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(e.code().value(), ESTALE) << e.what();
      EXPECT_NE(std::string(e.what()).find("changed by someone else"), std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(get("pkg.zip") == "their change");
    EXPECT_EQ(keys(), std::vector<std::string>{"pkg.zip"});
  }

  // Without the condition the save goes through.
  vfs::StorageSystemReference storage;
  provider::S3Settings s = settings();
  s.conditionalWrites = false;
  provider::registerS3(storage, s);
  opc::VirtualFileSystemOps ops(storage);
  PatternSource again(1000, 10, [this] { put("pkg.zip", "their second change"); });
  ops.replaceFileWithBackup(iri("pkg.zip"), again, source_, opc::CommitOptions());
  EXPECT_TRUE(get("pkg.zip") == patternBytes(1000));
}

TEST_F(S3CommitTest, ARefusedWriteOutKeepsItsOwnCode) {
  // The reason of the refusal reaches the caller, not a bare I/O error.
  struct Case {
    const char* what;
    std::uint64_t size; // above one part (5 MiB here): a multipart upload
    bool quota;         // the bucket is over its quota; otherwise another
                        // client replaces the target while the parts go out
    int code;
  };
  const Case cases[] = {
      {"quota, one PUT", 1000, true, ENOSPC},
      {"quota, multipart", std::uint64_t{6} << 20, true, ENOSPC},
      {"target replaced while the parts go out", std::uint64_t{6} << 20, false, ESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3Test::SetUp(); // a bucket of its own: a quota stays with its bucket
    ASSERT_FALSE(HasFatalFailure());
    put("pkg.zip", std::string(std::size_t{2} << 20, 'o'));
    if (c.quota) {
      ASSERT_EQ(opcfs_test::cluster()->admin("quota set --quota-scope=bucket --bucket=" + bucket_ +
                                             " --max-size=1048576"),
                0);
      ASSERT_EQ(
          opcfs_test::cluster()->admin("quota enable --quota-scope=bucket --bucket=" + bucket_), 0);
    }
    // Once the first part is on its way: the upload goes to the target's
    // key itself, never to a temporary one.
    const auto intrude = [this] {
      const std::string xml = curl("'" + url("") + "?uploads='");
      const std::size_t at = xml.find("<Key>");
      ASSERT_NE(at, std::string::npos) << xml;
      const std::string key = xml.substr(at + 5, xml.find("</Key>", at) - at - 5);
      EXPECT_EQ(key, "pkg.zip");
      put(key, "theirs");
    };
    PatternSource source(c.size, std::uint64_t{11} << 19,
                         c.quota ? std::function<void()>() : std::function<void()>(intrude));
    try {
      ops_.replaceFileWithBackup(iri("pkg.zip"), source, source_, opc::CommitOptions());
      ADD_FAILURE() << "the save reported success";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(e.code().value(), c.code) << e.what();
      EXPECT_EQ(e.code().category(), boost::system::generic_category());
    }
    EXPECT_TRUE(get("pkg.zip") ==
                (c.quota ? std::string(std::size_t{2} << 20, 'o') : std::string("theirs")));
    EXPECT_EQ(keys(), std::vector<std::string>{"pkg.zip"});
    EXPECT_EQ(openUploads(), 0u);
  }
}

TEST_F(S3CommitTest, GatewayStoppedInTheMiddleLeavesTheOldPackageAndNoParts) {
  put("pkg.zip", "old content");
  const std::uint64_t size = std::uint64_t{20} << 20;
  // Two parts are on the server when the gateway goes.
  PatternSource source(size, std::uint64_t{11} << 20, [] { opcfs_test::cluster()->stopGateway(); });
  const auto start = std::chrono::steady_clock::now();
  try {
    ops_.replaceFileWithBackup(iri("pkg.zip"), source, source_, opc::CommitOptions());
    ADD_FAILURE() << "the save reported success";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code().value(), EIO) << e.what();
    // The upload the stopped gateway could not abort is named.
    EXPECT_NE(std::string(e.what()).find("an unfinished upload of s3://" + bucket_ +
                                         "/pkg.zip stays on the server"),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_TRUE(opcfs_test::cluster()->startGateway());

  EXPECT_TRUE(get("pkg.zip") == "old content");
  // The abort the stopped gateway could not take goes out with the next request.
  EXPECT_TRUE(ops_.exists(iri("pkg.zip")));
  EXPECT_EQ(openUploads(), 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"pkg.zip"});
}

TEST_F(S3CommitTest, AQueryDoesNotMoveTheVersionAWriteReplaces) {
  // The version read is the one a replacing copy expects; the queries made
  // after someone else's change (HEADs) do not make it theirs.
  put("pkg.zip", "old content");
  put("src.zip", "source");
  ASSERT_TRUE(ops_.createInputStream(iri("pkg.zip"), std::ios_base::in));
  put("pkg.zip", "their change");
  EXPECT_TRUE(ops_.exists(iri("pkg.zip")));
  EXPECT_EQ(ops_.getSizeInBytes(iri("pkg.zip")), 12u);
  try {
    ops_.copy(iri("src.zip"), iri("pkg.zip"), opc::ExistsMode::Overwrite);
    ADD_FAILURE() << "the copy overwrote a change";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code().value(), ESTALE) << e.what();
  }
  EXPECT_EQ(get("pkg.zip"), "their change");
}

TEST_F(S3CommitTest, ASaveIntoAMissingFolderNamesTheTarget) {
  std::ofstream(sourcePath_, std::ios::binary) << "content";
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup" : "without backup");
    opc::CommitOptions options;
    options.removeBackup(!backup);
    try {
      ops_.replaceFileWithBackup(iri("missing/pkg.zip"), local_, source_, options);
      ADD_FAILURE() << "the save reported success";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(e.code().value(), ENOENT) << e.what();
      EXPECT_NE(std::string(e.what()).find("missing/pkg.zip"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(openUploads(), 0u);
  }
}

} // namespace
