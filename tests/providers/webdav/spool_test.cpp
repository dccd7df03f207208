// SPDX-License-Identifier: Apache-2.0
// The local spool files behind the WebDAV provider's streams.

#include "support/test_support.hpp"
#include "webdav/spool.hpp"

#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>

namespace vfs = zorvan::storage::vfs;
namespace webdav = zorvan::storage::webdav;
using opcfs_test::TempDirTest;

namespace {

class Spool : public TempDirTest {};

// The file-size limit cuts the first write short and refuses the rest: the
// spool keeps what fitted, reports the limit's own code and sends nothing.
TEST_F(Spool, AWriteCutShortByTheFileSizeLimitFailsWithFileTooLarge) {
  constexpr std::size_t kLimit = 1000;
  // Only names the file in the failure's message.
  const vfs::AbsoluteIRI location(u"file:///spool/x.bin");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
    webdav::Fd fd = webdav::makeSpoolFile(path());
    if (!fd.valid()) _exit(91);
    const int raw = fd.get();
    bool uploaded = false;
    webdav::SpoolOutputBuf out(std::move(fd), 0, false, true, location,
                               [&](int, std::uint64_t) { uploaded = true; });
    const std::string content(std::size_t{128} * 1024, 'a');
    const auto put = out.sputn(content.data(), static_cast<std::streamsize>(content.size()));
    if (put != 0) _exit(92);
    if (out.pubsync() != -1 || uploaded) _exit(93);
    try {
      std::rethrow_exception(out.writeFailure());
    } catch (const vfs::Exception& e) {
      if (e.getErrorCode() != vfs::FileTooLarge) _exit(94);
    } catch (...) {
      _exit(95);
    }
    struct stat st {};
    if (::fstat(raw, &st) != 0 || st.st_size != static_cast<off_t>(kLimit)) _exit(96);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90 no limit, 91 no spool file, 92 write taken, 93 sync "
                                       "passed or uploaded, 94 other code, 95 no storage "
                                       "exception, 96 what fitted was not kept";
}

} // namespace
