// SPDX-License-Identifier: Apache-2.0
// File streams over native paths.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace fs = qel::filesystem;
using opcfs_test::TempDirTest;
using std::ios_base;

namespace {

// Checks the library's narrow file streams over native paths: which open modes succeed, what errno
// and the stream state say after a failure, and how buffered data moves between reads, writes and
// seeks. Results are mostly confirmed by reading the file back after the stream is closed, since
// data may sit in the buffer until then. One test covers the streams handed out by
// LocalFileSystemOps, which must be the standard library's own types.
class NativeStreams : public TempDirTest {};

TEST_F(NativeStreams, OpenModesFollowTheFilebufTable) {
  // Every row writes "XY", over "old" if the file exists. With in|out nothing is truncated and
  // writing starts at 0, so "old" becomes "XYd"; adding ate starts at the end and gives "oldXY".
  // With out|ate the file is still truncated, because ate only moves the position and out without
  // in or app empties the file.
  struct Case {
    const char* name;
    ios_base::openmode mode;
    bool existing;
    bool opens;
    std::string after; // content after writing "XY" (when writable) and closing
  } cases[] = {
      {"out truncates", ios_base::out, true, true, "XY"},
      {"out|trunc", ios_base::out | ios_base::trunc, true, true, "XY"},
      {"out creates", ios_base::out, false, true, "XY"},
      {"app appends", ios_base::app, true, true, "oldXY"},
      {"out|app", ios_base::out | ios_base::app, true, true, "oldXY"},
      {"in|out keeps and overwrites", ios_base::in | ios_base::out, true, true, "XYd"},
      {"in|out needs the file", ios_base::in | ios_base::out, false, false, ""},
      {"in|out|trunc", ios_base::in | ios_base::out | ios_base::trunc, true, true, "XY"},
      {"in|app creates", ios_base::in | ios_base::app, false, true, "XY"},
      {"out|ate is out", ios_base::out | ios_base::ate | ios_base::binary, true, true, "XY"},
      {"in|out|ate writes at end", ios_base::in | ios_base::out | ios_base::ate, true, true,
       "oldXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is reset for each row, since the previous row left its own content behind.
    if (c.existing)
      writeFile("f", "old");
    else
      std::remove(path("f").c_str());
    {
      fs::basic_ofstream<char> out(upath("f"), c.mode);
      ASSERT_EQ(out.is_open(), c.opens);
      // The one row that may not open has no file to compare, so it leaves the loop body after
      // checking the error.
      if (!c.opens) {
        EXPECT_TRUE(out.fail());
        EXPECT_EQ(errno, ENOENT);
        continue;
      }
      out << "XY";
      out.close();
      EXPECT_TRUE(out.good());
    }
    EXPECT_EQ(readFile("f"), c.after);
  }
}

TEST_F(NativeStreams, ImpossibleModesFailWithErrnoZero) {
  writeFile("f", "keep");
  // None of these is a valid combination: trunc needs out, trunc and app exclude each other, and
  // an empty mode names no direction.
  for (ios_base::openmode m : {ios_base::trunc, ios_base::out | ios_base::trunc | ios_base::app,
                               ios_base::in | ios_base::trunc, ios_base::openmode{}}) {
    fs::fd_streambuf buf;
    // A nonzero value is planted first, so the 0 read afterwards must have been set by open
    // itself.
    errno = EBADF;
    EXPECT_FALSE(buf.open(path("f"), m));
    EXPECT_EQ(errno, 0);
  }
  // The streams add their own direction, so only table misses fail there.
  fs::basic_ofstream<char> out(path("f"), ios_base::in | ios_base::trunc);
  // The output stream adds out, which turns in|trunc into the valid in|out|trunc.
  EXPECT_TRUE(out.is_open());
  out.close();
  fs::basic_ifstream<char> in(path("f"), ios_base::trunc);
  // The input stream adds only in, and in|trunc remains an impossible mode.
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(errno, 0);
}

TEST_F(NativeStreams, FailedOpensSetFailbitAndErrno) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  // The last two paths fail before any file could match them: a NUL would end the name early in a
  // C string, and an unpaired surrogate has no UTF-8 form. Both give EINVAL.
  struct Case {
    const char* name;
    std::u16string path;
    bool output;
    int err;
  } cases[] = {
      {"missing input", upath("missing"), false, ENOENT},
      {"missing folder for output", upath("none/f"), true, ENOENT},
      {"folder as output", upath("dir"), true, EISDIR},
      {"NUL in the name", upath("a") + std::u16string(1, u'\0') + u"b", true, EINVAL},
      {"unpaired surrogate", upath("a") + std::u16string(1, char16_t(0xD800)), false, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every row, so the value checked below comes from this open and not from an
    // earlier one.
    errno = 0;
    if (c.output) {
      fs::basic_ofstream<char> s(c.path);
      EXPECT_TRUE(s.fail());
      EXPECT_EQ(errno, c.err);
      EXPECT_FALSE(s.is_open());
    } else {
      fs::basic_ifstream<char> s(c.path);
      EXPECT_TRUE(s.fail());
      EXPECT_EQ(errno, c.err);
      EXPECT_FALSE(s.is_open());
    }
  }
  EXPECT_FALSE(fs::exists(upath("a"))); // never cut at the NUL
}

// The local back-end hands out the standard file streams, which behave as
// std::ifstream and std::ofstream do.
TEST_F(NativeStreams, LocalBackEndStreamsAreTheStandardOnes) {
  writeFile("f", "abcdef");
  opc::LocalFileSystemOps ops;
  const auto out = ops.createOutputStream(upath("g"), ios_base::out);
  EXPECT_NE(dynamic_cast<std::ofstream*>(out.get()), nullptr);
  const auto appended = ops.createInputStream(upath("f"), ios_base::app);
  // Asserted rather than expected, because the stream is read through this pointer next.
  ASSERT_NE(dynamic_cast<std::ifstream*>(appended.get()), nullptr);
  std::string word;
  *appended >> word;
  EXPECT_EQ(word, "abcdef"); // app opens for reading and writing at the end
  const auto in = ops.createInputStream(upath("f"), ios_base::in);
  // Offset 3 of "abcdef" is 'd'; unget steps back over it, so the next get returns the same
  // character.
  in->seekg(3);
  EXPECT_EQ(in->get(), 'd');
  EXPECT_TRUE(in->unget().good());
  EXPECT_EQ(in->get(), 'd');
}

TEST_F(NativeStreams, LargeAndSmallBlocksSeekAndMixedAccess) {
  std::string big(200000, '\0');
  // A period of 251 does not line up with power-of-two buffer sizes, so a block that is dropped,
  // repeated or misplaced changes the content.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i % 251);
  {
    fs::basic_ofstream<char> out(upath("f"), ios_base::binary);
    // These four bytes are still buffered when the large block arrives, and they must reach the
    // file before it.
    out << "head";
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
    out.put('!');
    // 4 bytes of "head", 200000 of the block and 1 for '!' make 200005, counting whatever is still
    // in the buffer.
    EXPECT_EQ(out.tellp(), static_cast<std::streamoff>(big.size() + 5));
    out.close();
    ASSERT_TRUE(out.good());
  }
  EXPECT_EQ(readFile("f"), "head" + big + "!");
  {
    fs::basic_ifstream<char> in(upath("f"), ios_base::binary);
    char head[4];
    in.read(head, 4);
    EXPECT_EQ(std::string(head, 4), "head");
    std::string back(big.size(), '\0');
    in.read(&back[0], static_cast<std::streamsize>(back.size()));
    EXPECT_EQ(back, big);
    EXPECT_EQ(in.get(), '!');
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.eof());
    // Reading past the end set failbit along with eofbit, and seekg does nothing while failbit is
    // set.
    in.clear();
    in.seekg(10);
    EXPECT_EQ(in.tellg(), 10);
    // Offset 10 lies 6 bytes into the block after the 4-byte head, and big[6] is 6.
    EXPECT_EQ(in.get(), static_cast<char>(6));
  }
  {
    // Reading, then writing where the reading stopped.
    writeFile("g", "abcdef");
    // The stream adds out to in, giving in|out, which keeps "abcdef" instead of truncating it.
    fs::basic_ofstream<char> rw(upath("g"), ios_base::in);
    std::istream reader(rw.rdbuf());
    EXPECT_EQ(reader.get(), 'a');
    EXPECT_EQ(reader.get(), 'b');
    // Two characters were consumed, so the write belongs at offset 2 even if the buffer has read
    // further ahead. "XY" replaces "cd", and "Z" is appended after the seek, giving "abXYefZ".
    rw << "XY";
    rw.seekp(0, ios_base::end);
    rw << "Z";
    rw.close();
    EXPECT_TRUE(rw.good());
  }
  EXPECT_EQ(readFile("g"), "abXYefZ");
}

TEST_F(NativeStreams, FailedFinalWriteShowsInCloseAndFlush) {
  // On Linux /dev/full opens normally and rejects every write with ENOSPC, so the error can only
  // appear once the buffer is emptied.
  fs::basic_ofstream<char> full(std::string("/dev/full"));
  ASSERT_TRUE(full.is_open());
  full << "lost";
  EXPECT_TRUE(full.good()); // still in the buffer
  full.close();
  EXPECT_TRUE(full.fail());

  fs::basic_ofstream<char> flushed(std::string("/dev/full"));
  flushed << "lost";
  flushed.flush();
  EXPECT_TRUE(flushed.bad());
  // Closing does not clear the earlier error, so the stream still reports failure.
  flushed.close();
  EXPECT_TRUE(flushed.fail());

  // Closing twice reports the second close as a failure, as std::ofstream does.
  fs::basic_ofstream<char> twice(upath("t"));
  twice.close();
  EXPECT_TRUE(twice.good());
  twice.close();
  EXPECT_TRUE(twice.fail());
}

} // namespace
