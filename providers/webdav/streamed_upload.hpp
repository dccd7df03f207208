// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the output of a pending file, which holds small content in
// memory (sent with its length) and streams large content to the server as
// it is written, in one PUT of unknown length run by a thread of its own,
// so that a large save never goes through a local spool file and back.

#include "common/http_engine.hpp"
#include "common/stream_bufs.hpp"

#include <zorvan/storage/vfs.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::storage::webdav {

/// Blocks handed from the writer to libcurl's read callback in the thread
/// that runs the request; at most kQueued wait at once, so memory stays
/// bounded whatever the speed of either side.
class BlockChannel final : public http::BodySource {
public:
  static constexpr std::size_t kQueued = 4;
  /// Waits for room; false when the request has ended (nothing is taken).
  bool push(std::vector<char> block);
  /// No more blocks: the body ends after those queued.
  void close();
  /// The body is not to end well: the next read aborts the request.
  void abort();
  /// The request has ended: push() takes nothing more.
  void readerDone();
  std::size_t read(char* buffer, std::size_t size) noexcept override;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> blocks_;
  std::vector<char> current_;
  std::size_t offset_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  bool readerDone_ = false;
};

/// Content up to `threshold` bytes stays in memory (held()); past it,
/// `start` is called in a thread of its own to run a PUT whose body comes
/// from the channel, and what is written goes to it. Seeking is not
/// offered: the content is written once, from start to end.
class StreamingOutputBuf final : public streams::KeptFailureOutputBuf {
public:
  /// Runs the request, reading its body from the channel; throws its failure.
  using Start = std::function<void(BlockChannel&)>;
  StreamingOutputBuf(std::size_t threshold, vfs::AbsoluteIRI location, Start start);
  /// Aborts a request still running and waits for its end.
  ~StreamingOutputBuf() override;

  /// True once the content streams (held() is then empty).
  bool streaming() const noexcept { return thread_.joinable() || streamed_; }
  /// The content, while it is all in memory.
  const std::string& held() const noexcept { return held_; }
  /// Bytes written so far.
  std::uint64_t size() const noexcept { return size_; }
  /// Ends a streamed body and waits for its request: throws its failure.
  void finishStream();

protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;

private:
  bool drain();
  bool take(const char* data, std::size_t n);
  bool failWith(std::exception_ptr failure);
  void startStream();

  std::size_t threshold_;
  vfs::AbsoluteIRI location_;
  Start start_;
  std::vector<char> buffer_;
  std::string held_;
  std::uint64_t size_ = 0;
  bool failed_ = false;
  bool streamed_ = false;
  BlockChannel channel_;
  std::exception_ptr requestFailure_;
  std::thread thread_;
};

} // namespace zorvan::storage::webdav
