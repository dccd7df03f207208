// SPDX-License-Identifier: Apache-2.0
// Several threads on one local back-end, one virtual back-end and one
// selector, with the text and time functions in between. Each test runs in a
// fresh process (one per CTest test), so the threads race for the first use
// of the locales as well. Meant for ThreadSanitizer; in other builds it still
// checks every result.

#include "support/test_support.hpp"

#include <opc/opcfs.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using opcfs_test::u16;

// Thread numbers run from 0 to 7, which textAndTime turns into the months 01 to 08.
constexpr int kThreads = 8;
// The choices of back-end and selector repeat every 6 rounds, so 20 rounds take each thread
// through all four combinations.
constexpr int kRounds = 20;

/// Starts all threads at once, so that first uses overlap.
class StartLine {
public:
  // The predicate lets a thread that arrives after open() pass at once and sends one woken
  // spuriously back to sleep.
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between its
      // check of open_ and its sleep.
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs work(t, round) on every thread and returns the problems found. An empty string means
// success; the first problem or exception ends that thread's rounds, while the others go on.
template <class Work> std::vector<std::string> runThreads(Work work) {
  StartLine start;
  std::mutex m;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined before the return.
    threads.emplace_back([&, t] {
      start.wait();
      try {
        for (int round = 0; round < kRounds; ++round) {
          // The work runs outside the lock, which guards only the error list; holding it here
          // would serialise the threads.
          const std::string problem = work(t, round);
          if (!problem.empty()) {
            std::lock_guard<std::mutex> lock(m);
            errors.push_back("thread " + std::to_string(t) + " round " + std::to_string(round) +
                             ": " + problem);
            return;
          }
        }
      } catch (const std::exception& e) {
        // An exception leaving the thread function would terminate the whole process, so it
        // becomes an error entry.
        std::lock_guard<std::mutex> lock(m);
        errors.push_back("thread " + std::to_string(t) + " threw: " + e.what());
      }
    });
  }
  start.open();
  for (auto& th : threads)
    th.join();
  // No lock is needed here: the joins order every push before this read.
  return errors;
}

std::string textAndTime(int t, int round) {
  // Thread 2 in round 13 gives 2024-03-15T13:30:00Z. The remainders keep month and hour digits
  // single, so the text stays a valid time.
  const std::u16string stamp = u"2024-0" + std::u16string(1, u'1' + (t % 9)) + u"-15T1" +
                               std::u16string(1, u'0' + (round % 10)) + u":30:00Z";
  const boost::posix_time::ptime time = opc::convertStringToTime(stamp);
  if (time.is_not_a_date_time()) return "time text not read";
  if (opc::convertTimeToString(time) != stamp) return "time text did not round-trip";
  const boost::posix_time::ptime local = opc::convertToLocalTime(time);
  if (opc::convertToUTCTime(local) != time) return "local time did not round-trip";
  if (opc::getCurrentTime().is_special()) return "no current time";
  if (opc::toLowerString(u"\u00C4RGER \u0130") != u"\u00E4rger i\u0307") return "lower-casing";
  if (opc::toLowerASCIIString(u"ABC") != u"abc") return "ASCII lower-casing";
  if (opc::caselessCompare(u"Package", u"PACKAGE") != 0) return "caseless compare";
  // The space before the number is also what the hasWhitespace check below finds.
  const std::string utf8 = "gr\xC3\xBC\xC3\x9F " + std::to_string(t);
  const std::u16string wide = opc::toString(utf8, true);
  if (opc::detail::toUTF8String(wide, true) != utf8 || opc::toUDEString(wide) != utf8)
    return "UTF-8 round trip";
  if (opc::toString(opc::toWideString(wide)) != wide) return "wide round trip";
  if (!opc::hasWhitespace(wide)) return "white space not found";
  return std::string();
}

class Concurrency : public opcfs_test::TempDirTest {};

TEST_F(Concurrency, TextAndTimeFromManyThreadsAtFirstUse) {
  const std::vector<std::string> errors = runThreads(textAndTime);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// One object of each back-end and one selector for all threads; each thread
// works in its own folder, and all of them read one shared file.
TEST_F(Concurrency, SharedBackendsAndSelector) {
  // Declared first and so destroyed last, after the selector and the back-end built from it.
  const zorvan::storage::vfs::StorageSystemReference storage;
  const opc::FileSystemOpsSelector selector(storage);
  opc::LocalFileSystemOps sharedLocal;
  opc::VirtualFileSystemOps sharedVirtual(storage);
  writeFile("shared", "shared content");

  const std::vector<std::string> errors = runThreads([&](int t, int round) -> std::string {
    // Thread 0 uses the virtual back-end in odd rounds and thread 1 in even ones, so both kinds
    // are in use together.
    const bool useVirtual = (t + round) % 2 == 1;
    const bool viaSelector = round % 3 == 0;
    const std::u16string folder = upath("t" + std::to_string(t));
    opc::FileSystemOps& ops = viaSelector
                                  ? selector.getForPath(useVirtual ? u"file://" + folder : folder)
                              : useVirtual ? static_cast<opc::FileSystemOps&>(sharedVirtual)
                                           : sharedLocal;
    // The virtual back-end gets every name in its normalized form, the local one the plain path.
    const auto name = [&](const std::string& leaf) {
      const std::u16string native = folder + u"/" + u16(leaf);
      return useVirtual ? ops.normalizePath(native) : native;
    };
    if (round == 0 || !ops.exists(name("")))
      ops.createFolders(useVirtual ? ops.normalizePath(folder) : folder);

    // The text differs by thread and round, so stale or foreign data shows up on reading back.
    const std::string content = "thread " + std::to_string(t) + " round " + std::to_string(round);
    {
      auto out = ops.createOutputStream(name("file"), std::ios_base::out | std::ios_base::binary);
      *out << content;
      out->flush();
      if (!out->good()) return "write failed";
    }
    {
      auto in = ops.createInputStream(name("file"), std::ios_base::in | std::ios_base::binary);
      const std::string got((std::istreambuf_iterator<char>(*in)),
                            std::istreambuf_iterator<char>());
      if (got != content) return "read back \"" + got + "\"";
    }
    if (ops.getSizeInBytes(name("file")) != content.size()) return "size";
    ops.setPermissions(name("file"), static_cast<opc::Perms::Perms_tag>(0644));
    if ((ops.getPermissions(name("file")) & 0777) != 0644) return "permissions";

    // The safe save of a package of this thread, from the shared file.
    opc::CommitOptions options;
    // As the back-end also alternates by round, even threads pass true with the local one and odd
    // threads with the virtual one.
    options.removeBackup(round % 2 == 0);
    const std::u16string sharedName =
        useVirtual ? ops.normalizePath(upath("shared")) : upath("shared");
    // Round 0 finds no pkg in the folder; later rounds replace the one saved before.
    ops.replaceFileWithBackup(name("pkg"), ops, sharedName, options);
    {
      auto in = ops.createInputStream(name("pkg"), std::ios_base::in | std::ios_base::binary);
      const std::string got((std::istreambuf_iterator<char>(*in)),
                            std::istreambuf_iterator<char>());
      if (got != "shared content") return "package holds \"" + got + "\"";
    }
    // Moving the file away makes the next round create it afresh.
    ops.rename(name("file"), name("renamed"));
    std::vector<std::u16string> files;
    ops.getFiles(useVirtual ? ops.normalizePath(folder) : folder, files, true);
    // At least pkg and renamed must be listed; backups may add more, hence a minimum.
    if (files.size() < 2) return "listing lost entries";
    ops.remove(name("renamed"));
    if (ops.getTempName(useVirtual ? ops.normalizePath(folder) : folder).empty())
      return "no temporary name";
    return textAndTime(t, round);
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
}

} // namespace
