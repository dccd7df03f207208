// SPDX-License-Identifier: Apache-2.0
// The two stream interfaces and their adaptors over standard streams and byte
// vectors.

#include <opc/streams.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace opc {

namespace {

// Standard streams count in std::streamsize; a request larger than that is
// served in part, which every caller of read/write already handles.
std::streamsize toStreamSize(std::size_t count) {
  return static_cast<std::streamsize>(std::min<std::size_t>(
      count, static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max())));
}

} // namespace

InputStream::InputStream() = default;
InputStream::~InputStream() = default;
OutputStream::OutputStream() = default;
OutputStream::~OutputStream() = default;

// ---- StdIStreamAdaptor ------------------------------------------------------

StdIStreamAdaptor::StdIStreamAdaptor(std::istream& stream) : stream_(stream), open_(true) {}

void StdIStreamAdaptor::open() {
  if (open_) return;
  stream_.clear();
  stream_.seekg(0, std::ios_base::beg);
  open_ = true;
}

std::size_t StdIStreamAdaptor::read(unsigned char* buffer, std::size_t count) {
  if (!open_) return 0;
  stream_.read(reinterpret_cast<char*>(buffer), toStreamSize(count));
  return static_cast<std::size_t>(stream_.gcount());
}

bool StdIStreamAdaptor::isDone() const {
  return !open_ || !stream_.good();
}

void StdIStreamAdaptor::close() {
  open_ = false;
}

// ---- StdOStreamAdaptor ------------------------------------------------------

StdOStreamAdaptor::StdOStreamAdaptor(std::ostream& stream) : stream_(stream) {}

std::size_t StdOStreamAdaptor::write(const unsigned char* data, std::size_t count) {
  if (!stream_.good()) return 0;
  const std::streamsize wanted = toStreamSize(count);
  stream_.write(reinterpret_cast<const char*>(data), wanted);
  // ostream::write either hands every byte to the buffer or sets badbit, and
  // after a failure nobody knows how many went out: count none, so the copy
  // reports the failure. A good stream took them all, whether or not it can
  // tell its put position (a pipe's tellp() is -1), so no byte is sent twice.
  return stream_.good() ? static_cast<std::size_t>(wanted) : 0;
}

bool StdOStreamAdaptor::isDone() const {
  return !stream_.good();
}

void StdOStreamAdaptor::flush() {
  stream_.flush();
}

void StdOStreamAdaptor::close() {}

// ---- ByteArrayInAdaptor -----------------------------------------------------

ByteArrayInAdaptor::ByteArrayInAdaptor(const std::vector<unsigned char>& bytes)
    : bytes_(bytes), position_(0), open_(true) {}

void ByteArrayInAdaptor::open() {
  if (open_) return;
  position_ = 0;
  open_ = true;
}

std::size_t ByteArrayInAdaptor::read(unsigned char* buffer, std::size_t count) {
  if (!open_ || position_ >= bytes_.size()) return 0;
  const std::size_t n = std::min(count, bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

bool ByteArrayInAdaptor::isDone() const {
  return !open_ || position_ >= bytes_.size();
}

void ByteArrayInAdaptor::close() {
  open_ = false;
}

// ---- ByteArrayOutAdaptor ----------------------------------------------------

ByteArrayOutAdaptor::ByteArrayOutAdaptor(std::vector<unsigned char>& bytes)
    : bytes_(bytes), position_(bytes.size()) {}

std::size_t ByteArrayOutAdaptor::write(const unsigned char* data, std::size_t count) {
  bytes_.resize(position_ + count);
  if (count > 0) std::memcpy(bytes_.data() + position_, data, count);
  position_ += count;
  return count;
}

bool ByteArrayOutAdaptor::isDone() const {
  return false;
}

void ByteArrayOutAdaptor::flush() {}

void ByteArrayOutAdaptor::close() {}

// ---- device wrappers ----------------------------------------------------------

InputStreamSource::InputStreamSource(InputStream& stream) : stream_(stream) {}

std::streamsize InputStreamSource::read(char* s, std::streamsize n) {
  if (stream_.isDone()) return -1;
  if (n <= 0) return 0;
  return static_cast<std::streamsize>(
      stream_.read(reinterpret_cast<unsigned char*>(s), static_cast<std::size_t>(n)));
}

OutputStreamSink::OutputStreamSink(OutputStream& stream) : stream_(stream) {}

std::streamsize OutputStreamSink::write(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  return static_cast<std::streamsize>(
      stream_.write(reinterpret_cast<const unsigned char*>(s), static_cast<std::size_t>(n)));
}

bool OutputStreamSink::flush() {
  stream_.flush();
  return true;
}

} // namespace opc
