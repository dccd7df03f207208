// SPDX-License-Identifier: Apache-2.0
// The system-call wrappers every library of the project links.

#include "base/syscalls.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace native = qel::filesystem::native;
using opcfs_test::TempDirTest;

namespace {

// The write loop against scripted write(2) results: what each call returns
// (with its errno when negative), and where the caller asked to write.
TEST(WriteLoop, RetriesInterruptionsContinuesShortWritesAndTakesZeroBytesAsAFullFile) {
  // One scripted call: the value it returns and the errno it leaves behind.
  struct Step {
    ssize_t result;
    int err;
  };
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool ok;
    int err;                       // errno after a failure
    // Shows how the loop advances: after short writes of 2 and 3 bytes the next call must start at
    // 5, and after EINTR the same offset is asked for again.
    std::vector<std::size_t> from; // `done` of each call
  } cases[] = {
      {"one write", {{6, 0}}, true, 0, {0}},
      {"short writes continue", {{2, 0}, {3, 0}, {1, 0}}, true, 0, {0, 2, 5}},
      {"EINTR is retried", {{-1, EINTR}, {6, 0}}, true, 0, {0, 0}},
      {"zero bytes is a full file", {{4, 0}, {0, 0}}, false, ENOSPC, {0, 4}},
      {"a failure keeps its errno", {{1, 0}, {-1, EIO}}, false, EIO, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t call = 0;
    std::vector<std::size_t> from;
    errno = 0;
    const bool ok = native::writeAllWith(6, [&](std::size_t done, std::size_t rest) -> ssize_t {
      // Whatever was written so far, the loop must ask for all that remains of the 6 bytes.
      EXPECT_EQ(done + rest, 6u);
      from.push_back(done);
      // A loop that runs on past its script fails the test here and gets an error other than
      // EINTR, so it isn't invited to retry, and the script is never read out of range.
      if (call >= c.script.size()) {
        ADD_FAILURE() << "called after the script ended";
        errno = EINVAL;
        return -1;
      }
      const Step step = c.script[call++];
      // Set on success too, so in the zero-byte case errno is 0 at this point and the expected
      // ENOSPC has to come from the loop itself.
      errno = step.err;
      return step.result;
    });
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) EXPECT_EQ(errno, c.err);
    // Comparing the whole list also catches a loop that stops too early.
    EXPECT_EQ(from, c.from);
  }
}

class PositionedIo : public TempDirTest {};

TEST_F(PositionedIo, WritesAndReadsAtTheirOffsetWithoutMovingThePosition) {
  native::Fd fd(native::openRetry(path("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(native::writeAll(fd.get(), "abcdef", 6));
  // Two bytes at offset 2 turn "abcdef" into "abXYef"; the position stays at 6, where writeAll
  // left it.
  ASSERT_TRUE(native::pwriteAll(fd.get(), "XY", 2, 2));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 6);
  EXPECT_EQ(readFile("f"), "abXYef");

  char buf[8] = {};
  EXPECT_EQ(native::preadAll(fd.get(), buf, 3, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "bXY");
  // Short only at the end of the file.
  EXPECT_EQ(native::preadAll(fd.get(), buf, sizeof buf, 4), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  // Reading at offset 6, the end of the file, is a plain 0 and not an error, unlike the -1
  // expected below.
  EXPECT_EQ(native::preadAll(fd.get(), buf, sizeof buf, 6), 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 6);

  native::Fd readOnly(native::openRetry(path("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  // Cleared first so that EBADF can only come from the call under test.
  errno = 0;
  EXPECT_FALSE(native::pwriteAll(readOnly.get(), "Z", 1, 0));
  EXPECT_EQ(errno, EBADF);
  native::Fd writeOnly(native::openRetry(path("f").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly.valid());
  errno = 0;
  EXPECT_EQ(native::preadAll(writeOnly.get(), buf, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
