// SPDX-License-Identifier: Apache-2.0
#pragma once

// An in-memory back-end whose operations do what a small file system would,
// and fail where the test says: on chosen calls of an operation, after the
// operation took place, or in its streams after some bytes. It keeps a
// journal of every change so tests can check what happened in which order.
//
// Paths are "/"-separated strings; there are no folders to create. Links
// are entries holding a text; like a naive back-end, setPermissions, copy
// and the output stream follow a link at their destination, so a test shows
// whether the commit lets that happen.

#include "fsops/commit.hpp"

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace opcfs_test {

// Keeps the whole file system in one map from path to entry. Operations that can be made to fail
// pass their work as a lambda to run(), which looks up a fault by the operation's name, then does
// the work, skips it, or does it and reports failure anyway. Work such as copy, rename and remove
// writes its journal line just before it changes the map, so a skipped or refused call leaves no
// line. Output streams write back through a reference to this object and must not outlive it.
// Nothing is locked, so use it from one thread.
class MemoryFileSystemOps : public opc::FileSystemOps {
public:
  using u16 = std::u16string;
  using error_code = boost::system::error_code;
  using ptime = boost::posix_time::ptime;

  struct Entry {
    std::string content;
    std::uint32_t perms = 0644;
    ptime mtime;
    // Being set, not being non-empty, is what makes the entry a link.
    std::optional<u16> link; // set for a symbolic link: its text
  };

  /// Makes calls of one operation fail: the `fromCall`-th to the `toCall`-th
  /// of those that `when` accepts (all, when empty), with `code`. With
  /// `afterEffect` the operation takes place first.
  struct Fault {
    // Counted from 1 with both ends included: fromCall = 2 and toCall = 3 let the first call pass,
    // fail two, and let the fourth pass.
    int fromCall = 1;
    int toCall = INT_MAX;
    error_code code = boost::system::errc::make_error_code(boost::system::errc::io_error);
    bool afterEffect = false;
    // Operations on a single path pass an empty `second`. Calls rejected here are not counted in
    // `seen`.
    std::function<bool(const u16& first, const u16& second)> when;
    // Kept up by run() and not reset between commits; assign a fresh Fault to start counting
    // again.
    int seen = 0;
  };

  std::map<u16, Entry> entries;
  // The key is the name an operation hands to run(), such as "rename" or "createOutputStream".
  // Operations that bypass run(), such as isFile and createSymlink, ignore this table.
  std::map<std::string, Fault> faults;
  std::vector<std::string> journal;
  // Counted per stream, not in total. An open stream sees a later change of this limit, while
  // readFailAfter is copied when the input stream is opened.
  std::size_t writeCapacity = SIZE_MAX; ///< output streams fail after this many bytes
  std::size_t readFailAfter = SIZE_MAX; ///< input streams fail with an I/O error here
  bool flushFails = false;
  // Grows for the life of the object, so a temporary name is not handed out again after its file
  // is removed.
  int tempCounter = 0;

  // Replaces any entry at `path`, a link included, and leaves the journal alone. The fixed old
  // default time differs from the current time that copies and written files get.
  void addFile(const u16& path, const std::string& content, std::uint32_t perms = 0644,
               ptime mtime = ptime(boost::gregorian::date(2020, 1, 2))) {
    Entry e;
    e.content = content;
    e.perms = perms;
    e.mtime = mtime;
    entries[path] = e;
  }
  // The text is not checked, so tests can build dangling links and cycles.
  void addLink(const u16& path, const u16& text) {
    Entry e;
    e.link = text;
    e.perms = 0777;
    e.mtime = ptime(boost::gregorian::date(2019, 5, 5));
    entries[path] = e;
  }
  bool has(const u16& path) const { return entries.count(path) != 0; }
  // Does not follow links: a link made by addLink gives an empty string, not the content of its
  // target.
  std::string content(const u16& path) const {
    auto it = entries.find(path);
    return it == entries.end() ? "<missing>" : it->second.content;
  }
  std::uint32_t perms(const u16& path) const { return entries.at(path).perms; }
  /// Names that are none of `known`: leftovers of a commit.
  std::vector<u16> othersThan(const std::vector<u16>& known) const {
    std::vector<u16> rest;
    for (const auto& [name, entry] : entries)
      if (std::find(known.begin(), known.end(), name) == known.end()) rest.push_back(name);
    return rest;
  }
  // Finds the first line starting with `prefix`. SIZE_MAX means none and compares as later than
  // any real index, so an order check should also rule it out.
  std::size_t journalIndex(const std::string& prefix) const {
    for (std::size_t i = 0; i < journal.size(); ++i)
      if (journal[i].rfind(prefix, 0) == 0) return i;
    return SIZE_MAX;
  }

  /// The entry a path ends at, following links; empty when it ends nowhere.
  u16 resolve(const u16& path) const {
    u16 current = path;
    // The limit ends cycles: a chain of 39 links still resolves, one of 40 gives the empty string.
    // A dangling link gives the missing name itself, which lets an output stream create the file
    // there.
    for (int hop = 0; hop < 40; ++hop) {
      auto it = entries.find(current);
      if (it == entries.end() || !it->second.link) return current;
      u16 text = *it->second.link;
      // A relative text counts from the link's own folder: link /m/pkg with text "new" leads to
      // /m/new. Segments such as ".." are not collapsed.
      if (text.empty() || text[0] != u'/') text = parentOf(current) + u"/" + text;
      current = text;
    }
    return u16();
  }

  // "/m/pkg" gives "/m", "/pkg" gives "/", and "pkg" gives an empty string.
  static u16 parentOf(const u16& path) {
    const auto slash = path.rfind(u'/');
    if (slash == u16::npos) return u16();
    return slash == 0 ? u16(u"/") : path.substr(0, slash);
  }
  // Turns each UTF-16 unit into one char, so journal lines match the path for ASCII names.
  static std::string narrow(const u16& s) { return std::string(s.begin(), s.end()); }

protected:
  // Runs `work` unless a fault for `op` applies; then reports the fault.
  template <class T, class Work>
  T run(const char* op, const u16& first, const u16& second, std::string& message, error_code& ec,
        T failure, Work work) {
    auto it = faults.find(op);
    bool failing = false;
    if (it != faults.end()) {
      Fault& f = it->second;
      if (!f.when || f.when(first, second)) {
        ++f.seen;
        failing = f.seen >= f.fromCall && f.seen <= f.toCall;
      }
    }
    if (!failing) return work(message, ec);
    // Valid to dereference here, because `failing` becomes true only when a fault was found.
    const Fault& f = it->second;
    if (f.afterEffect) {
      // The work's own outcome goes to scratch variables, so the injected error is what the caller
      // sees even if the work failed too. Its result is dropped as well: a created output stream
      // is destroyed at once, but the emptied entry stays.
      std::string ignored;
      error_code ignoredCode;
      work(ignored, ignoredCode);
    }
    message = std::string("injected ") + op + " failure #" + std::to_string(f.seen);
    ec = f.code;
    return failure;
  }

  static void notFound(const u16& path, std::string& message, error_code& ec) {
    message = "no such entry: " + narrow(path);
    ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  }

  // Input: serves the content, throwing (an I/O error: badbit) at readFailAfter.
  class InBuf : public std::streambuf {
  public:
    // Holds its own copy of the content, so later changes to the entry do not reach a reader.
    InBuf(std::string data, std::size_t failAfter)
        : data_(std::move(data)), failAfter_(failAfter) {}

  protected:
    int_type underflow() override {
      // Checked before the fault, so content no longer than the limit ends normally. With 10 bytes
      // and a limit of 4, the first call exposes bytes 0 to 3 and the second throws.
      if (position_ >= data_.size()) return traits_type::eof();
      if (position_ >= failAfter_) throw std::runtime_error("injected read error");
      const std::size_t end = std::min(data_.size(), std::max(failAfter_, position_ + 1));
      setg(&data_[position_], &data_[position_], &data_[0] + end);
      position_ = end;
      return traits_type::to_int_type(*gptr());
    }

  private:
    std::string data_;
    std::size_t failAfter_;
    std::size_t position_ = 0;
  };

  // Output: unbuffered, straight into the entry; fails past writeCapacity.
  class OutBuf : public std::streambuf {
  public:
    OutBuf(MemoryFileSystemOps& ops, u16 path) : ops_(ops), path_(std::move(path)) {}

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      // With capacity 5, 3 bytes written and 4 offered, 2 are stored and the short count makes the
      // ostream set badbit. The inner min keeps the subtraction from wrapping if the capacity was
      // lowered below what is already written.
      const std::size_t k = std::min(static_cast<std::size_t>(n),
                                     ops_.writeCapacity - std::min(written_, ops_.writeCapacity));
      // Looked up by name on each write: after a rename with the stream still open, further bytes
      // go to a new entry under the old name.
      ops_.entries[path_].content.append(s, k);
      written_ += k;
      return static_cast<std::streamsize>(k);
    }
    int_type overflow(int_type ch) override {
      if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
      const char c = traits_type::to_char_type(ch);
      // No put area is set, so single characters arrive here and share the same capacity count.
      return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }
    int sync() override {
      // Journaled even when the flush is set to fail; the -1 then sets badbit on the stream.
      ops_.journal.push_back("flush " + narrow(path_));
      return ops_.flushFails ? -1 : 0;
    }

  private:
    MemoryFileSystemOps& ops_;
    u16 path_;
    std::size_t written_ = 0;
  };

  // Joins a stream and its buffer in one object, so one shared_ptr owns both.
  template <class Buf, class Base> class Stream : public Base {
  public:
    template <class... Args>
    explicit Stream(Args&&... args) : Base(nullptr), buf_(std::forward<Args>(args)...) {
      // The base is built before buf_, so it starts with a null buffer and badbit set; attaching
      // the real buffer also clears that state.
      this->rdbuf(&buf_);
    }

  private:
    Buf buf_;
  };

  u16 doGetTempName(const u16& folder, std::string& m, error_code& ec) override {
    return run<u16>("getTempName", folder, u16(), m, ec, u16(), [&](std::string&, error_code&) {
      u16 name;
      do {
        const std::string n = std::to_string(++tempCounter);
        // Folder "/m" and counter 1 give "/m/.t1.tmp"; the root is treated as empty to avoid a
        // double slash. The name is not reserved, as no entry is made.
        name = (folder == u"/" ? u16() : folder) + u"/.t" + u16(n.begin(), n.end()) + u".tmp";
      } while (has(name));
      return name;
    });
  }
  u16 doGetParentPath(const u16& path, std::string&, error_code&) override {
    return parentOf(path);
  }
  u16 doGetFilename(const u16& path, std::string&, error_code&) override {
    return path.substr(path.rfind(u'/') == u16::npos ? 0 : path.rfind(u'/') + 1);
  }
  u16 doGetExtension(const u16&, std::string&, error_code&) override { return u16(); }
  u16 doAppendPath(const u16& base, const u16& relative, std::string&, error_code&) override {
    const u16 rest = !relative.empty() && relative[0] == u'/' ? relative.substr(1) : relative;
    return base.empty() ? rest : base + u"/" + rest;
  }
  u16 doNormalizePath(const u16& path, std::string&, error_code&) override { return path; }
  bool doGetLocalPath(const u16&, u16&) override { return false; }
  bool doIsAbsolutePath(const u16& path) override { return !path.empty() && path[0] == u'/'; }

  bool doExists(const u16& path, std::string& m, error_code& ec) override {
    return run<bool>("exists", path, u16(), m, ec, false,
                     [&](std::string&, error_code&) { return has(path); });
  }
  bool doIsFile(const u16& path, std::string&, error_code&) override {
    // A link is not a file here, even when it leads to one.
    return has(path) && !entries.at(path).link;
  }
  bool doIsFolder(const u16&, std::string&, error_code&) override { return false; }
  bool doIsSymlink(const u16& path, std::string& m, error_code& ec) override {
    return run<bool>("isSymlink", path, u16(), m, ec, false, [&](std::string&, error_code&) {
      return has(path) && entries.at(path).link.has_value();
    });
  }
  opc::Perms::Perms_tag doGetPermissions(const u16& path, std::string& m, error_code& ec) override {
    return run<opc::Perms::Perms_tag>(
        "getPermissions", path, u16(), m, ec, opc::Perms::perms_not_known,
        [&](std::string& m2, error_code& ec2) {
          if (!has(path)) {
            notFound(path, m2, ec2);
            return opc::Perms::perms_not_known;
          }
          // Read from the entry itself, so a link reports its own bits while setPermissions
          // changes its target.
          return static_cast<opc::Perms::Perms_tag>(entries.at(path).perms);
        });
  }
  void doSetPermissions(const u16& path, opc::Perms::Perms_tag perms, std::string& m,
                        error_code& ec) override {
    run<int>("setPermissions", path, u16(), m, ec, 0, [&](std::string& m2, error_code& ec2) {
      // Succeeds without a journal line, even for a missing path, since this comes before the
      // lookup.
      if (perms == opc::Perms::perms_not_known) return 0;
      const u16 real = resolve(path);
      if (!has(real)) {
        notFound(path, m2, ec2);
        return 0;
      }
      char text[16];
      std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(perms & 0777));
      journal.push_back("setPermissions " + narrow(real) + " " + text);
      entries[real].perms = perms & 0777;
      return 0;
    });
  }
  ptime doGetLastModifiedTime(const u16& path, std::string& m, error_code& ec) override {
    return run<ptime>("getLastModifiedTime", path, u16(), m, ec, ptime(),
                      [&](std::string& m2, error_code& ec2) {
                        if (!has(path)) {
                          notFound(path, m2, ec2);
                          return ptime();
                        }
                        return entries.at(path).mtime;
                      });
  }
  void doSetLastModifiedTime(const u16& path, ptime time, std::string& m, error_code& ec) override {
    run<int>("setLastModifiedTime", path, u16(), m, ec, 0, [&](std::string& m2, error_code& ec2) {
      if (!has(path)) {
        notFound(path, m2, ec2);
        return 0;
      }
      journal.push_back("setLastModifiedTime " + narrow(path));
      entries[path].mtime = time;
      return 0;
    });
  }
  std::uint64_t doGetSizeInBytes(const u16& path, std::string&, error_code&) override {
    return has(path) ? entries.at(path).content.size() : 0;
  }
  u16 doGetLinkTarget(const u16& path, std::string& m, error_code& ec) override {
    return run<u16>("getLinkTarget", path, u16(), m, ec, u16(),
                    [&](std::string& m2, error_code& ec2) {
                      if (!has(path) || !entries.at(path).link) {
                        notFound(path, m2, ec2);
                        return u16();
                      }
                      return *entries.at(path).link;
                    });
  }
  void doGetFiles(const u16& folder, std::vector<u16>& files, bool, std::string&,
                  error_code&) override {
    // Lists entries at any depth, ignoring the recursion flag: "/m" matches "/m/a" and "/m/sub/b"
    // but not "/mx/a".
    for (const auto& [name, entry] : entries)
      if (name.rfind(folder + u"/", 0) == 0) files.push_back(name);
  }
  std::shared_ptr<std::istream> doCreateInputStream(const u16& path, std::ios_base::openmode,
                                                    std::string& m, error_code& ec) override {
    return run<std::shared_ptr<std::istream>>(
        "createInputStream", path, u16(), m, ec, nullptr,
        [&](std::string& m2, error_code& ec2) -> std::shared_ptr<std::istream> {
          const u16 real = resolve(path);
          if (real.empty() || !has(real)) {
            notFound(path, m2, ec2);
            return nullptr;
          }
          // Journals the name as given, whereas openOutput journals the name the links lead to.
          journal.push_back("openInput " + narrow(path));
          return std::make_shared<Stream<InBuf, std::istream>>(entries.at(real).content,
                                                               readFailAfter);
        });
  }
  std::shared_ptr<std::ostream> doCreateOutputStream(const u16& path, std::ios_base::openmode,
                                                     std::string& m, error_code& ec) override {
    return run<std::shared_ptr<std::ostream>>(
        "createOutputStream", path, u16(), m, ec, nullptr,
        [&](std::string&, error_code&) -> std::shared_ptr<std::ostream> {
          const u16 real = resolve(path);
          journal.push_back("openOutput " + narrow(real));
          // A new entry starts with mode 0644; an existing one keeps its mode while its content is
          // cleared.
          Entry& e = entries[real];
          e.link.reset();
          e.content.clear();
          e.mtime = boost::posix_time::second_clock::universal_time();
          return std::make_shared<Stream<OutBuf, std::ostream>>(*this, real);
        });
  }
  void doCreateFolder(const u16&, std::string&, error_code&) override {}
  void doCreateFolders(const u16&, std::string&, error_code&) override {}
  void doCreateSymlink(const u16& first, const u16& second, std::string&, error_code&) override {
    // `first` is the link's text and `second` its name. Neither a fault nor the journal applies.
    addLink(second, first);
  }
  void doCopy(const u16& from, const u16& to, opc::ExistsMode mode, std::string& m,
              error_code& ec) override {
    run<int>("copy", from, to, m, ec, 0, [&](std::string& m2, error_code& ec2) {
      if (!has(from)) {
        notFound(from, m2, ec2);
        return 0;
      }
      // Looks at `to` itself, so even a dangling link there counts as existing.
      if (has(to) && mode != opc::ExistsMode::Overwrite) {
        m2 = "exists";
        ec2 = boost::system::errc::make_error_code(boost::system::errc::file_exists);
        return 0;
      }
      // A link is copied as a link; an existing link at `to` is written through.
      const u16 dest = entries.at(from).link ? to : resolve(to);
      journal.push_back("copy " + narrow(from) + " " + narrow(dest));
      // The source's mode travels with the content, but its modification time does not.
      Entry copy = entries.at(from);
      copy.mtime = boost::posix_time::second_clock::universal_time();
      entries[dest] = copy;
      return 0;
    });
  }
  void doRename(const u16& from, const u16& to, std::string& m, error_code& ec) override {
    run<int>("rename", from, to, m, ec, 0, [&](std::string& m2, error_code& ec2) {
      if (!has(from)) {
        notFound(from, m2, ec2);
        return 0;
      }
      journal.push_back("rename " + narrow(from) + " " + narrow(to));
      // Copied before the erase, so renaming a path to itself keeps the entry. A link at `to` is
      // replaced, not written through.
      Entry moved = entries.at(from);
      entries.erase(from);
      entries[to] = moved;
      return 0;
    });
  }
  void doRemove(const u16& path, std::string& m, error_code& ec) override {
    run<int>("remove", path, u16(), m, ec, 0, [&](std::string& m2, error_code& ec2) {
      if (!has(path)) {
        notFound(path, m2, ec2);
        return 0;
      }
      journal.push_back("remove " + narrow(path));
      entries.erase(path);
      return 0;
    });
  }
  void doRemoveAll(const u16& path, std::string& m, error_code& ec) override {
    // With no folders this removes just the entry of that exact name, and it is subject to the
    // "remove" fault.
    doRemove(path, m, ec);
  }
  void doReplaceFileWithBackup(const u16& target, opc::FileSystemOps& sourceOps, const u16& source,
                               const opc::CommitOptions& options, std::string& message,
                               error_code& ec) override {
    try {
      // Runs the library's commit with this object as the target, so its steps here meet the
      // faults and journal above. Exceptions other than opc::Exception pass through to the caller.
      opc::commitWithBackup(*this, target, sourceOps, source, options);
    } catch (const opc::Exception& e) {
      message = e.what();
      ec = e.code();
    }
  }
};

/// The same files under another dynamic type: a commit between the two
/// copies through streams.
class OtherMemoryFileSystemOps : public MemoryFileSystemOps {};

} // namespace opcfs_test
