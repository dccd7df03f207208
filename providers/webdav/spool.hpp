// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: local spool files of the WebDAV provider's streams. A spool file
// is unnamed (O_TMPFILE, else removed right after it is made), so nothing is
// left behind whatever happens to the process.

#include "common/stream_bufs.hpp"
#include "base/syscalls.hpp"

#include <zorvan/storage/vfs.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <streambuf>
#include <string>
#include <vector>

namespace zorvan::storage::webdav {

using qel::filesystem::native::Fd;

/// A new empty spool file in `folder` (the system's temporary folder when
/// empty); -1 (errno set) in the Fd when none can be made.
Fd makeSpoolFile(const std::string& folder);

/// Reads a spool file; seekable. A read error is thrown from underflow,
/// which the stream turns into badbit.
class SpoolInputBuf final : public std::streambuf {
public:
  explicit SpoolInputBuf(Fd fd);

protected:
  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  Fd fd_;
  std::vector<char> buffer_;
  std::uint64_t bufferPos_ = 0; // file offset of eback()
  std::uint64_t size_ = 0;
};

/// Writes a spool file and sends its whole content through `upload` when
/// synced (a flush of the stream) and there is something new to send, and
/// when destroyed with something not yet sent, as a file stream's close
/// writes its buffer. A failed local write is remembered: every later sync
/// fails. A failed upload fails that sync and is kept as the write failure;
/// the content stays complete locally, so a later sync (after the caller
/// cleared the stream's state) sends it again. After a failed write-out the
/// destructor sends nothing: nobody would hear of it.
class SpoolOutputBuf final : public streams::KeptFailureOutputBuf {
public:
  /// Sends `size` bytes of the file from offset 0; throws on failure.
  using Upload = std::function<void(int fd, std::uint64_t size)>;
  /// `append`: writes go to the end; `dirty`: the first sync uploads even
  /// when nothing was written (a truncated or new file). `location` names
  /// the file in the failure of a local write.
  SpoolOutputBuf(Fd fd, std::uint64_t size, bool append, bool dirty, vfs::AbsoluteIRI location,
                 Upload upload);
  ~SpoolOutputBuf() override;

protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  bool drain();
  bool writeLocally(const char* data, std::size_t n);

  Fd fd_;
  std::vector<char> buffer_;
  std::uint64_t bufferPos_ = 0; // file offset of pbase()
  std::uint64_t size_ = 0;
  bool append_;
  bool dirty_;
  bool failed_ = false;
  vfs::AbsoluteIRI location_;
  Upload upload_;
};

} // namespace zorvan::storage::webdav
