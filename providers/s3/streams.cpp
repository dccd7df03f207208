// SPDX-License-Identifier: Apache-2.0
// Streams of the S3 provider, in bounded memory: an input stream holds one
// ranged GET's worth, an output stream one part.

#include "s3/streams.hpp"

#include "s3/checksum.hpp"

#include "base/error_codes.hpp"

#include <algorithm>
#include <cstring>
#include <ios>

namespace zorvan::storage::s3 {

namespace {

// Moves object content between standard streams and S3 requests. Reading fetches one buffer per
// ranged GET, through a sink that refuses bytes beyond the range; a seek sends nothing and leaves
// the fetch to underflow. Writing fills the current slot; overflow and xsputn pass a full one to
// sendPart, which opens the multipart upload when needed, while sync either PUTs the buffer whole
// or completes the upload. A part's number gives its place in partTags_, so replies may arrive in
// any order. Once fail has run, failed_ keeps later writes and syncs from sending anything.
class BufferSink final : public BodySink {
public:
  BufferSink(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  bool write(const char* data, std::size_t size) override {
    // used_ never exceeds capacity_, so this subtraction cannot wrap, while used_ + size could.
    // With capacity 100 and 60 used, 40 bytes fit and 41 are refused whole.
    if (size > capacity_ - used_) {
      errno = EIO; // more than was asked for
      return false;
    }
    std::memcpy(data_ + used_, data, size);
    used_ += size;
    return true;
  }
  std::size_t used() const noexcept { return used_; }

private:
  char* data_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

} // namespace

// ---- input -------------------------------------------------------------------------

ObjectInputBuf::ObjectInputBuf(std::shared_ptr<Impl> impl, Target target, std::uint64_t size,
                               std::string etag)
    : impl_(std::move(impl)), target_(std::move(target)), size_(size), etag_(std::move(etag)),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(impl_->settings().readChunkBytes,
                                                               std::max<std::uint64_t>(size, 1)))) {
  // The empty get area at offset 0 makes the first read call underflow, which then asks from byte
  // 0.
  setg(buffer_.data(), buffer_.data(), buffer_.data());
}

ObjectInputBuf::int_type ObjectInputBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::uint64_t next = bufferPos_ + static_cast<std::uint64_t>(egptr() - eback());
  // Also the way out for an empty object: a byte range cannot express zero bytes, so no request
  // may be built for one.
  if (next >= size_) return traits_type::eof();
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - next));
  BufferSink sink(buffer_.data(), want);
  Request request;
  request.path = objectPath(target_.bucket, target_.object);
  // Both ends of a Range are inclusive: next 100 and want 50 ask for bytes=100-149.
  request.headers = {"Range: bytes=" + std::to_string(next) + "-" +
                     std::to_string(next + want - 1)};
  if (!etag_.empty()) request.headers.push_back("If-Match: \"" + etag_ + "\"");
  request.sink = &sink;
  request.maxSinkBytes = want;
  const Response r = impl_->perform(request);
  // A server that ignores If-Match would hand over pieces of two versions:
  // every reply must carry the tag the stream is pinned to.
  const bool otherVersion = r.ok() && !etag_.empty() && unquotedEtag(r.header("etag")) != etag_;
  if (!r.ok() || otherVersion || sink.used() != want) {
    // All three failures leave as std::ios_base::failure with the message alone; the vfs error
    // code is not carried along.
    try {
      if (otherVersion)
        throw vfs::Exception(vfs::Changed, target_.location,
                             std::string(vfs::detail::defaultMessage(vfs::Changed)) +
                                 " (GET: entity tag differs)");
      if (r.ok()) throw vfs::Exception(vfs::IOError, target_.location, "Short read");
      throwFailure(r, "GET", target_.location);
    } catch (const vfs::Exception& e) {
      throw std::ios_base::failure(e.what());
    }
  }
  // The window moves only after a complete fetch. After a failure bufferPos_ and the pointers are
  // unchanged, so another underflow asks for the same range.
  bufferPos_ = next;
  setg(buffer_.data(), buffer_.data(), buffer_.data() + want);
  return traits_type::to_int_type(*gptr());
}

// in_avail calls this when the get area is empty, so before the end the answer is 0 (more may
// come, but not without a request) and at the end -1.
std::streamsize ObjectInputBuf::showmanyc() {
  const std::uint64_t at = bufferPos_ + static_cast<std::uint64_t>(gptr() - eback());
  return at >= size_ ? -1 : static_cast<std::streamsize>(egptr() - gptr());
}

ObjectInputBuf::pos_type ObjectInputBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                 std::ios_base::openmode which) {
  if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  const std::uint64_t current = bufferPos_ + static_cast<std::uint64_t>(gptr() - eback());
  const std::streamoff target = streams::seekTarget(off, dir, current, size_);
  if (target < 0) return pos_type(off_type(-1));
  const auto t = static_cast<std::uint64_t>(target);
  const std::uint64_t end = bufferPos_ + static_cast<std::uint64_t>(egptr() - eback());
  // The end itself counts as inside. With bufferPos_ 1000 and 500 bytes held, 1200 moves gptr to
  // index 200, 1500 leaves nothing to read but keeps the buffer, and 1501 drops it.
  if (t >= bufferPos_ && t <= end) {
    setg(eback(), eback() + (t - bufferPos_), egptr());
  } else {
    // With an empty area at t, underflow computes t as its next offset.
    bufferPos_ = t;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
  }
  return pos_type(target);
}

ObjectInputBuf::pos_type ObjectInputBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

// ---- output ------------------------------------------------------------------------

ObjectOutputBuf::ObjectOutputBuf(std::shared_ptr<Impl> impl, Target target, bool existed, Mode mode)
    : impl_(std::move(impl)), target_(std::move(target)), existed_(existed),
      mode_(std::move(mode)) {
  // One slot serves until a first part is full; freeSlot adds the others on demand.
  slots_.push_back(std::make_unique<Slot>());
  slots_.back()->data.resize(impl_->settings().partSizeBytes);
  fillSlot(0);
}

// As a file stream's close writes its buffer, what was written and not yet
// stored goes now. A failure here reaches no one; a caller who must know
// flushes first.
ObjectOutputBuf::~ObjectOutputBuf() {
  // dirty_ starts true, so a stream closed without a write still stores an empty object. sync
  // turns exceptions into a result, so a failed request does not throw out of the destructor.
  if (!mode_.held && !failed_ && dirty_) sync();
  parallel_.reset(); // parts still in flight are cancelled first
  // A completed upload has cleared uploadId_, so this reaches only one left open.
  if (!uploadId_.empty()) impl_->abortUpload(target_, uploadId_);
}

void ObjectOutputBuf::fail() noexcept {
  failed_ = true;
  keepFailure(std::current_exception());
  // uploadId_ stays set for the destructor to abort. Slots may stay marked busy, but failed_ keeps
  // sendPart from being reached again.
  parallel_.reset();
}

void ObjectOutputBuf::fillSlot(std::size_t index) {
  current_ = index;
  std::vector<char>& data = slots_[index]->data;
  setp(data.data(), data.data() + data.size());
}

std::vector<std::string> ObjectOutputBuf::conditions() {
  std::vector<std::string> headers;
  if (!impl_->settings().conditionalWrites) return headers;
  // A remembered tag demands that same object; without one, a key that was free must still be
  // free. An object that existed but has no remembered tag is replaced unconditionally.
  const auto tag = impl_->remembered(target_);
  // Unquoted: gateways differ, and the quoted form is refused by some.
  if (tag)
    headers.push_back("If-Match: " + *tag);
  else if (!existed_ && !stored_)
    headers.emplace_back("If-None-Match: *");
  return headers;
}

void ObjectOutputBuf::startUpload() {
  bool uncertain = false;
  try {
    uploadId_ = impl_->beginUpload(target_, mode_.uploadHeaders, &uncertain);
  } catch (...) {
    beginUncertain_ = beginUncertain_ || uncertain;
    throw;
  }
  // sendPart numbers parts by the size of this list, so it must start empty. A copied first part
  // takes number 1 and the next part sent gets 2.
  partTags_.clear();
  // Content completed by an earlier sync stays: the stored object is the
  // first part, copied on the server.
  if (storedWhole_) partTags_.push_back(impl_->copyPart(target_, uploadId_, 1));
}

void ObjectOutputBuf::reapOne() {
  auto [index, response] = parallel_->waitOne();
  Slot& slot = *slots_[index];
  slot.busy = false;
  if (!response.ok()) throwFailure(response, "PUT (part)", target_.location);
  std::string etag = unquotedEtag(response.header("etag"));
  if (etagContradicts(etag, slot.digest))
    throw vfs::Exception(vfs::IOError, target_.location,
                         "The S3 server stored another part than was sent (its ETag is not the "
                         "part's MD5)");
  // sendPart reserved this entry, so part 3 finishing before part 2 still lands at index 2.
  partTags_[static_cast<std::size_t>(slot.number - 1)] = std::move(etag);
}

void ObjectOutputBuf::waitAll() {
  while (parallel_ && parallel_->running() > 0)
    reapOne();
}

std::size_t ObjectOutputBuf::freeSlot() {
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i]->busy) return i;
  // One slot more than the parts in flight: with 4 in flight a fifth is filled meanwhile. Settings
  // below 1 count as 1.
  const auto inFlight = static_cast<std::size_t>(std::max(1, impl_->settings().partsInFlight));
  if (slots_.size() <= inFlight) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->data.resize(impl_->settings().partSizeBytes);
    return slots_.size() - 1;
  }
  const std::size_t before = parallel_->running();
  // Every slot is busy, so the writer waits here, and an earlier part's failure surfaces in the
  // write that needed the room.
  reapOne();
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i]->busy) return i;
  throw std::logic_error(before == 0 ? "no part was in flight" : "no slot came free");
}

void ObjectOutputBuf::sendPart(std::size_t size) {
  if (uploadId_.empty()) startUpload();
  if (!parallel_) parallel_ = std::make_unique<Parallel>(impl_->connections());
  Slot& slot = *slots_[current_];
  // The empty entry added next holds the place, so a following part gets its own number while this
  // one is in flight.
  slot.number = static_cast<int>(partTags_.size() + 1);
  partTags_.emplace_back();
  slot.request = Request();
  slot.request.method = "PUT";
  slot.request.path = objectPath(target_.bucket, target_.object);
  slot.request.query =
      "partNumber=" + std::to_string(slot.number) + "&uploadId=" + escapeQuery(uploadId_);
  slot.digest = md5Of(slot.data.data(), size);
  slot.request.headers = {contentMd5Header(slot.digest)};
  // The body is pointed to, not copied: the slot's bytes must stay untouched until reapOne frees
  // it.
  slot.request.body = slot.data.data();
  slot.request.bodySize = size;
  parallel_->start(slot.request, current_);
  // Must precede freeSlot, which could otherwise hand back this same slot.
  slot.busy = true;
  fillSlot(freeSlot());
}

bool ObjectOutputBuf::sendFullPart() {
  if (failed_) return false;
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  if (n < slots_[current_]->data.size()) return true;
  try {
    sendPart(n);
  } catch (...) {
    fail();
    return false;
  }
  sent_ += n;
  // A sync may have stored this full buffer with one PUT and cleared dirty_. Its bytes are now in
  // an open upload that the next sync must complete.
  dirty_ = true;
  return true;
}

ObjectOutputBuf::int_type ObjectOutputBuf::overflow(int_type ch) {
  if (!sendFullPart()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  dirty_ = true;
  return ch;
}

std::streamsize ObjectOutputBuf::xsputn(const char_type* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    // A full buffer is sent only when more bytes follow. With parts of 8 bytes, 20 bytes send two
    // parts and leave 4 buffered, while exactly 8 stay put and sync can use one PUT.
    if (pptr() == epptr() && !sendFullPart()) return done;
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    const std::streamsize take = std::min(room, n - done);
    std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
    pbump(static_cast<int>(take));
    done += take;
    dirty_ = true;
  }
  if (parallel_) parallel_->poll();
  return done;
}

int ObjectOutputBuf::sync() {
  if (failed_) return -1;
  if (mode_.held) {
    // The owner stores the content: held whole, or the upload's last part
    // sent and every part in.
    try {
      const auto n = static_cast<std::size_t>(pptr() - pbase());
      // Without an upload the bytes stay in the buffer, where heldData finds them.
      if (!uploadId_.empty() && n > 0) {
        sendPart(n);
        sent_ += n;
      }
      waitAll();
    } catch (...) {
      fail();
      return -1;
    }
    return 0;
  }
  if (!dirty_) return 0;
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  try {
    if (uploadId_.empty() && !storedWhole_) {
      // Everything written is in the buffer: one PUT, and the buffer stays
      // so that more writes and another sync can send it whole again.
      impl_->put(target_, pbase(), n, conditions());
      // The object at the key is now this stream's own, so conditions no longer asks for a free
      // key.
      stored_ = true;
    } else {
      if (n > 0 || uploadId_.empty()) sendPart(n);
      waitAll();
      // The gateway takes no condition on the completion: a key that was
      // free must still be free, a known object still the same.
      impl_->checkUnchanged(target_, !existed_ && !stored_);
      impl_->completeUpload(target_, uploadId_, partTags_);
      stored_ = true;
      // Keeps the destructor from aborting a completed upload and makes the next sendPart start a
      // new one.
      uploadId_.clear();
      partTags_.clear();
      sent_ += n;
      // The earlier bytes are no longer in memory, so later content cannot go as a single PUT;
      // startUpload copies the stored object instead.
      storedWhole_ = true;
    }
  } catch (...) {
    fail();
    return -1;
  }
  dirty_ = false;
  return 0;
}

ObjectOutputBuf::pos_type ObjectOutputBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which) {
  // Only where the next byte goes can be asked.
  if ((which & std::ios_base::out) == 0 || off != 0 || dir == std::ios_base::beg)
    return pos_type(off_type(-1));
  // After two parts of 8 bytes and 4 more buffered this is 16 + 4 = 20. Current and end positions
  // are the same, as writes only append.
  return pos_type(static_cast<off_type>(sent_ + static_cast<std::uint64_t>(pptr() - pbase())));
}

} // namespace zorvan::storage::s3
