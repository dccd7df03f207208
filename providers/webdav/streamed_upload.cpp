// SPDX-License-Identifier: Apache-2.0
// The pending file's output: in memory while small, then streamed to the
// server through a bounded channel as it is written.

#include "webdav/streamed_upload.hpp"

#include <algorithm>
#include <cstring>

namespace zorvan::storage::webdav {

namespace {

// Passes written content on in one of two ways: small content gathers in a string that the owner
// can fetch, larger content is cut into blocks and queued for a request running in a second
// thread. The writer's bytes go from the put area through drain() to take(), which makes the
// switch once and never goes back. The channel's mutex guards the queue and its flags, and its one
// condition variable wakes both sides. After the last write finishStream() must be called to end
// the body and learn the request's outcome; destroying the buffer with the request running aborts
// it.
constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

} // namespace

// ---- the channel ---------------------------------------------------------------------

bool BlockChannel::push(std::vector<char> block) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The writer sleeps while kQueued blocks wait; with 256 KiB blocks that limits the queue to 1
  // MiB. readerDone_ is part of the condition because nobody would make room after the request has
  // ended.
  changed_.wait(lock, [this] { return blocks_.size() < kQueued || readerDone_; });
  if (readerDone_) return false;
  blocks_.push_back(std::move(block));
  changed_.notify_all();
  return true;
}

void BlockChannel::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void BlockChannel::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  changed_.notify_all();
}

void BlockChannel::readerDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

// Runs in the request's thread. current_ and offset_ are used here alone, so copying from a block
// needs no lock. A return of 0 ends the body, which is why no empty block may be pushed; the loops
// in take() never make one.
std::size_t BlockChannel::read(char* buffer, std::size_t size) noexcept {
  if (offset_ == current_.size()) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !blocks_.empty() || closed_ || aborted_; });
    // Checked before the queue, so blocks still waiting are dropped on an abort, whereas after
    // close() they are delivered first.
    if (aborted_) return kAbort;
    if (blocks_.empty()) return 0; // closed: the end of the body
    current_ = std::move(blocks_.front());
    blocks_.pop_front();
    offset_ = 0;
    changed_.notify_all();
  }
  // A block may take several calls: with size 65536, a full 262144-byte block is handed out in
  // four.
  const std::size_t n = std::min(size, current_.size() - offset_);
  std::memcpy(buffer, current_.data() + offset_, n);
  offset_ += n;
  return n;
}

// ---- the buffer ----------------------------------------------------------------------

StreamingOutputBuf::StreamingOutputBuf(std::size_t threshold, vfs::AbsoluteIRI location,
                                       Start start)
    : threshold_(threshold), location_(std::move(location)), start_(std::move(start)),
      buffer_(kBlockSize) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

StreamingOutputBuf::~StreamingOutputBuf() {
  // The thread uses the channel and other members, so it must have ended before they are
  // destroyed.
  if (!thread_.joinable()) return;
  channel_.abort();
  thread_.join();
}

// Returns false so that callers can record the failure and report it in one statement.
bool StreamingOutputBuf::failWith(std::exception_ptr failure) {
  failed_ = true;
  keepFailure(std::move(failure));
  return false;
}

void StreamingOutputBuf::startStream() {
  thread_ = std::thread([this] {
    try {
      start_(channel_);
    } catch (...) {
      // An exception leaving the thread's function would end the process. The other thread reads
      // requestFailure_ only after join(), so it needs no lock.
      requestFailure_ = std::current_exception();
    }
    // Runs after failure as well as success; without it a writer waiting in push() would never
    // wake.
    channel_.readerDone();
  });
  // Keeps streaming() true after the thread is joined, so later writes cannot fall back to memory.
  streamed_ = true;
}

// Takes `n` bytes in order: into memory, or to the channel once streaming.
bool StreamingOutputBuf::take(const char* data, std::size_t n) {
  if (failed_) return false;
  // Content of exactly threshold_ bytes still stays in memory. With a threshold of 1048576 and
  // 1000000 bytes held, another 262144 start the stream, and the held bytes go first as three full
  // blocks and one of 213568.
  if (!streaming() && held_.size() + n <= threshold_) {
    try {
      held_.append(data, n);
    } catch (...) {
      return failWith(std::current_exception());
    }
    size_ += n;
    return true;
  }
  try {
    if (!streaming()) {
      startStream();
      for (std::size_t at = 0; at < held_.size(); at += kBlockSize) {
        const std::size_t piece = std::min(kBlockSize, held_.size() - at);
        // A refusal can be left to the loop below: n is above 0 here, so its first push is refused
        // too and reports the failure.
        if (!channel_.push(std::vector<char>(held_.data() + at, held_.data() + at + piece))) break;
      }
      std::string().swap(held_);
    }
    for (std::size_t at = 0; at < n; at += kBlockSize) {
      const std::size_t piece = std::min(kBlockSize, n - at);
      if (!channel_.push(std::vector<char>(data + at, data + at + piece))) {
        // The request ended before the body did: its failure is the reason.
        thread_.join();
        return failWith(requestFailure_ ? requestFailure_
                                        : std::make_exception_ptr(vfs::Exception(
                                              vfs::IOError, location_,
                                              "The upload ended before the content did")));
      }
    }
  } catch (...) {
    return failWith(std::current_exception());
  }
  size_ += n;
  return true;
}

bool StreamingOutputBuf::drain() {
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  // With nothing pending this still reports an earlier failure, so a flush after a failed write
  // does not look successful.
  if (n == 0) return !failed_;
  if (!take(pbase(), n)) return false;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

StreamingOutputBuf::int_type StreamingOutputBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize StreamingOutputBuf::xsputn(const char_type* s, std::streamsize n) {
  if (n < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(s, n);
  // The put area holds earlier bytes and has to be passed on before this block.
  if (!drain() || !take(s, static_cast<std::size_t>(n))) return 0;
  return n;
}

// Nothing goes to the server on a flush: the content is sent as it comes
// (streaming) or at the end.
int StreamingOutputBuf::sync() {
  return drain() ? 0 : -1;
}

void StreamingOutputBuf::finishStream() {
  if (!drain()) {
    if (const std::exception_ptr failure = writeFailure()) std::rethrow_exception(failure);
    throw vfs::Exception(vfs::IOError, location_, "The content was not written");
  }
  // No thread to wait for: either everything is still in memory, for the owner to send, or the
  // stream was finished before and its failure is reported again.
  if (!thread_.joinable()) {
    if (requestFailure_) std::rethrow_exception(requestFailure_);
    return;
  }
  // The body may end only after drain() has queued the last bytes; the join then waits for the
  // request to read them and finish.
  channel_.close();
  thread_.join();
  if (requestFailure_) std::rethrow_exception(requestFailure_);
}

} // namespace zorvan::storage::webdav
