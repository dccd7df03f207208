// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the S3 provider's stream buffers. Reading goes by ranged GETs
// of one buffer each; writing keeps at most one part in memory.

#include "common/stream_bufs.hpp"
#include "s3/checksum.hpp"
#include "s3/impl.hpp"

#include <exception>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace zorvan::storage::s3 {

using Impl = provider::S3Provider::Impl;

/// Reads one version of an object (its entity tag); seekable. A failed
/// request is thrown from underflow, which the stream turns into badbit.
class ObjectInputBuf final : public std::streambuf {
public:
  ObjectInputBuf(std::shared_ptr<Impl> impl, Target target, std::uint64_t size, std::string etag);

protected:
  int_type underflow() override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  std::shared_ptr<Impl> impl_;
  Target target_;
  std::uint64_t size_;
  std::string etag_;
  std::vector<char> buffer_;
  std::uint64_t bufferPos_ = 0; // object offset of eback()
};

/// Writes an object. Up to `partsInFlight` full parts are being sent while
/// one more is filled; a full part starts (or continues) a multipart
/// upload; a sync makes the object the whole content written so far (one
/// PUT, or the upload's completion). A failed request fails that write or
/// sync and every later one, and is kept as the write failure. The
/// destructor makes the object what was written when something is not yet
/// stored, as a file stream's close writes its buffer; after a failed
/// write-out it sends nothing more. An upload that is not completed is
/// aborted, so that no parts stay behind.
///
/// Held back (Mode::held, the content of a pending file): a sync stores
/// nothing, it sends the rest of a multipart upload and waits for its
/// parts; the owner then stores the content itself (put the held bytes, or
/// complete the upload), and the destructor stores nothing and aborts an
/// upload the owner has not taken over.
class ObjectOutputBuf final : public streams::KeptFailureOutputBuf {
public:
  /// How the stream stores its content.
  struct Mode {
    bool held;
    /// Sent with the start of a multipart upload (the object's metadata).
    std::vector<std::string> uploadHeaders;
  };
  /// `existed`: an object was at the key when the stream was opened.
  ObjectOutputBuf(std::shared_ptr<Impl> impl, Target target, bool existed,
                  Mode mode = Mode{false, {}});
  ~ObjectOutputBuf() override;

  // ---- a held stream, after a successful sync ----
  /// True when the content went out as parts of an upload.
  bool multipart() const noexcept { return !uploadId_.empty(); }
  /// The content, when it is held whole in memory (not multipart).
  const char* heldData() const noexcept { return pbase(); }
  std::size_t heldSize() const noexcept { return static_cast<std::size_t>(pptr() - pbase()); }
  const std::string& uploadId() const noexcept { return uploadId_; }
  /// The parts' tags, in order.
  const std::vector<std::string>& partTags() const noexcept { return partTags_; }
  /// True when a start of an upload failed after it may have reached the
  /// server: an upload whose id is not known may be open.
  bool uploadMayHaveBegun() const noexcept { return beginUncertain_; }
  /// The owner has completed or aborted the upload: not aborted again.
  void releaseUpload() noexcept { uploadId_.clear(); }

protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;

private:
  struct Slot {
    std::vector<char> data;
    Request request;
    Md5 digest{}; // of the part in flight, sent as Content-MD5
    int number = 0;
    bool busy = false;
  };

  /// Called in a catch handler: keeps the exception, cancels the parts in flight.
  void fail() noexcept;
  bool sendFullPart();
  void startUpload();
  /// Starts sending `size` bytes of the current slot as the next part and
  /// moves on to a free slot.
  void sendPart(std::size_t size);
  std::size_t freeSlot();
  void reapOne();
  void waitAll();
  void fillSlot(std::size_t index);
  /// Conditions of a replacing single PUT.
  std::vector<std::string> conditions();

  std::shared_ptr<Impl> impl_;
  Target target_;
  bool existed_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t current_ = 0;
  std::unique_ptr<Parallel> parallel_;
  std::uint64_t sent_ = 0; // bytes before pbase(): in parts or in the stored object
  std::string uploadId_;
  std::vector<std::string> partTags_;
  Mode mode_;
  bool storedWhole_ = false; // the object holds bytes [0, sent_) from a completed upload
  bool stored_ = false;      // a sync of this stream stored the object
  bool dirty_ = true;        // content the object does not hold yet (a new or emptied file)
  bool failed_ = false;
  bool beginUncertain_ = false;
};

} // namespace zorvan::storage::s3
