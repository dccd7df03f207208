// SPDX-License-Identifier: Apache-2.0
// The safe save onto the gateway in the store's own terms, counted and
// disturbed through a recording relay in front of the real gateway: how
// many requests a save makes, and what a lost reply to each of them leaves.

#include "providers/s3/s3_fixture.hpp"
#include "support/recording_relay.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

using opcfs_test::HttpReply;
using opcfs_test::HttpRequest;
using opcfs_test::RecordingRelay;
using opcfs_test::S3Test;
using opcfs_test::widen;
namespace provider = zorvan::storage::provider;

int gatewayPort() {
  const std::string& endpoint = opcfs_test::cluster()->endpoint();
  const std::size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
}

std::string content(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
  return s;
}

/// The provider reaches the gateway through a relay that records every
/// request and loses the reply of the one numbered `lose_` (none: -1).
class S3SaveRequestsTest : public S3Test {
protected:
  provider::S3Settings settings() const override {
    provider::S3Settings s = S3Test::settings();
    s.endpoint = relay_.url();
    return s;
  }
  void SetUp() override {
    S3Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char name[] = "/tmp/ocs-src-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    sourcePath_ = name;
  }
  void TearDown() override {
    if (!sourcePath_.empty()) std::remove(sourcePath_.c_str());
  }
  void writeSource(const std::string& bytes) {
    std::ofstream(sourcePath_, std::ios::binary | std::ios::trunc) << bytes;
  }
  /// Saves the source over "pkg.zip"; the requests it made, and its failure.
  std::size_t save(bool backup, std::string* failure = nullptr) {
    opc::CommitOptions options;
    options.removeBackup(!backup);
    const std::size_t before = relay_.requests().size();
    try {
      ops_.replaceFileWithBackup(iri("pkg.zip"), local_, widen(sourcePath_), options);
    } catch (const opc::Exception& e) {
      if (!failure) throw;
      *failure = e.what();
    }
    return relay_.requests().size() - before;
  }

  std::atomic<long> lose_{-1};
  RecordingRelay relay_{gatewayPort(),
                        [this](const HttpRequest& r, const RecordingRelay::Turn& turn) {
                          RecordingRelay::Action action;
                          if (static_cast<long>(turn.index) == lose_.load())
                            action.kind = RecordingRelay::Action::Kind::LoseReply;
                          else if (disturb_)
                            action = disturb_(r);
                          return action;
                        }};
  /// Decides about every request not lost by number; set before requests run.
  std::function<RecordingRelay::Action(const HttpRequest&)> disturb_;
  opc::LocalFileSystemOps local_;
  std::string sourcePath_;
};

TEST_F(S3SaveRequestsTest, A4KiBSaveTakesAFewRequests) {
  struct Case {
    const char* what;
    bool existing;
    bool backup;
    std::size_t most;
  };
  const Case cases[] = {
      {"replace, no backup", true, false, 3},
      {"replace, with backup", true, true, 5},
      {"new file", false, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& key : keys())
      curl("-X DELETE '" + url(key) + "'");
    if (c.existing) put("pkg.zip", "old content");
    writeSource(content(4096, 1));
    const std::size_t before = relay_.requests().size();
    const std::size_t made = save(c.backup);
    std::string sent;
    const auto all = relay_.requests();
    for (std::size_t i = before; i < all.size(); ++i)
      sent += all[i].method + " " + all[i].target + "\n";
    EXPECT_LE(made, c.most) << sent;
    EXPECT_TRUE(get("pkg.zip") == content(4096, 1));
    if (c.existing && c.backup) EXPECT_EQ(get("pkg.zip.bak"), "old content");
    // Straight to the key: no temporary name was ever written.
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].method == "PUT" || all[i].method == "POST")
        EXPECT_TRUE(all[i].target.find("/pkg.zip") != std::string::npos) << all[i].target;
  }
}

// Each request of a save in turn reaches the gateway and loses its reply:
// the save either succeeds with the new content in place, or fails with
// the old content in place; either way no upload stays open and no other
// key appears.
TEST_F(S3SaveRequestsTest, ALostReplyNeverTearsTheTargetNorLeavesAnUpload) {
  struct Case {
    const char* what;
    std::size_t size; // above one part (5 MiB here): a multipart upload
    bool backup;
  };
  const Case cases[] = {
      {"one PUT", 4096, false},
      {"one PUT, with backup", 4096, true},
      {"multipart, with backup", (std::size_t{5} << 20) + 4096, true},
  };
  for (const Case& c : cases) {
    const std::string mine = content(c.size, 2);
    writeSource(mine);
    // How many requests the undisturbed save makes.
    put("pkg.zip", "old content");
    const std::size_t made = save(c.backup);
    ASSERT_GT(made, 0u);
    for (std::size_t i = 0; i < made; ++i) {
      SCOPED_TRACE(std::string(c.what) + ", reply " + std::to_string(i) + " lost");
      for (const std::string& key : keys())
        curl("-X DELETE '" + url(key) + "'");
      put("pkg.zip", "old content");
      lose_ = static_cast<long>(relay_.requests().size() + i);
      std::string failure;
      save(c.backup, &failure);
      lose_ = -1;
      const std::string now = get("pkg.zip");
      if (failure.empty())
        EXPECT_TRUE(now == mine) << "a success without the new content\n" << relay_.summary();
      else
        EXPECT_EQ(now, "old content") << failure;
      EXPECT_EQ(openUploads(), 0u) << failure;
      std::vector<std::string> left = keys();
      left.erase(std::remove(left.begin(), left.end(), "pkg.zip.bak"), left.end());
      EXPECT_EQ(left, std::vector<std::string>{"pkg.zip"}) << failure;
    }
  }
}

// A reply that says failure although the gateway did the work: the save
// looks at the store and reports what it holds, and leaves no upload open.
TEST_F(S3SaveRequestsTest, AFailureReplyAfterTheWorkIsResolvedByLooking) {
  struct Case {
    const char* what;
    const char* method;
    const char* query; // in the request's target
    std::size_t size;  // above one part (5 MiB here): a multipart upload
    bool saved;        // the save reports success, the new content in place
  };
  const Case cases[] = {
      {"start of the upload", "POST", "?uploads", (std::size_t{5} << 20) + 10, false},
      {"completion of the upload", "POST", "?uploadId=", (std::size_t{5} << 20) + 10, true},
      {"the one PUT", "PUT", "", 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("pkg.zip", "old content");
    const std::string mine = content(c.size, 3);
    writeSource(mine);
    disturb_ = [&c](const HttpRequest& r) {
      RecordingRelay::Action action;
      if (r.method == c.method && r.target.find("/pkg.zip") != std::string::npos &&
          (c.query[0] == '\0' ? r.target.find('?') == std::string::npos
                              : r.target.find(c.query) != std::string::npos)) {
        action.kind = RecordingRelay::Action::Kind::AnswerInstead;
        action.reply = HttpReply::status(500, {{"Content-Type", "application/xml"}},
                                         "<Error><Code>InternalError</Code></Error>");
      }
      return action;
    };
    const std::size_t before = relay_.requests().size();
    std::string failure;
    save(false, &failure);
    disturb_ = nullptr;
    EXPECT_EQ(failure.empty(), c.saved) << failure << "\n" << relay_.summary(before);
    EXPECT_TRUE(get("pkg.zip") == (c.saved ? mine : std::string("old content")));
    EXPECT_EQ(openUploads(), 0u) << relay_.summary(before);
    EXPECT_EQ(keys(), std::vector<std::string>{"pkg.zip"});
  }
}

// A rename is a copy and a DELETE of the source: a failed DELETE reports
// what the store holds.
TEST_F(S3SaveRequestsTest, ARenameWhoseDeleteFailedSaysWhatTheStoreHolds) {
  struct Case {
    const char* what;
    RecordingRelay::Action::Kind kind; // of the DELETE
    bool renamed;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"refused", RecordingRelay::Action::Kind::Answer, false, "a1.zip", "b1.zip"},
      {"done, then answered 503", RecordingRelay::Action::Kind::AnswerInstead, true, "a2.zip",
       "b2.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.from, "moved content");
    disturb_ = [&c](const HttpRequest& r) {
      RecordingRelay::Action action;
      if (r.method == "DELETE") {
        action.kind = c.kind;
        action.reply = HttpReply::status(503, {{"Content-Type", "application/xml"}},
                                         "<Error><Code>ServiceUnavailable</Code></Error>");
      }
      return action;
    };
    std::string failure;
    int code = 0;
    try {
      ops_.rename(iri(c.from), iri(c.to));
    } catch (const opc::Exception& e) {
      failure = e.what();
      code = e.code().value();
    }
    disturb_ = nullptr;
    EXPECT_EQ(get(c.to), "moved content");
    bool sourceThere = false;
    get(c.from, &sourceThere);
    EXPECT_EQ(sourceThere, !c.renamed);
    if (c.renamed) {
      EXPECT_TRUE(failure.empty()) << failure;
    } else {
      EXPECT_EQ(code, EAGAIN) << failure;
      EXPECT_NE(failure.find(std::string(c.to) + " and is also still at its old name"),
                std::string::npos)
          << failure;
    }
  }
}

} // namespace
