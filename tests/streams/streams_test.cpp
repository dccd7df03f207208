// SPDX-License-Identifier: Apache-2.0
// The stream adaptors and the copy loop, with scripted streams that take or
// give bytes in pieces, pause, or fail part way.

#include <opc/streams.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Repeatable test data whose rows of 256 bytes differ. With `i * 7` alone the bytes would repeat
// every 256, and a chunk copied twice or swapped could go unnoticed. With the extra term, index 0
// gives 0 but index 16384 gives 65, because 16384 / 251 is 65.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

std::string asString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An input that gives at most `pieces[i]` bytes on its i-th read (the last
// entry repeats); a 0 means "nothing yet, but not done".
class ScriptedInput : public opc::InputStream {
public:
  ScriptedInput(Bytes data, std::vector<std::size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  void open() override {}
  std::size_t read(unsigned char* buffer, std::size_t count) override {
    // The index stops at the last entry: with pieces {0, 2} the first read may give 0 bytes and
    // every later one up to 2. `pieces_` must not be empty, or `size() - 1` wraps around and the
    // lookup runs out of bounds.
    const std::size_t piece = pieces_[std::min(calls_++, pieces_.size() - 1)];
    const std::size_t n = std::min({count, piece, data_.size() - position_});
    if (n > 0) std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }
  // Turns true as soon as the last byte is handed out, without another read that returns 0. Empty
  // data is done from the start.
  bool isDone() const override { return position_ == data_.size(); }
  void close() override {}
  std::size_t calls_ = 0;

private:
  Bytes data_;
  std::vector<std::size_t> pieces_;
  std::size_t position_ = 0;
};

// An output that takes at most `piece` bytes per write, and is done (taking
// nothing more) once `capacity` bytes have gone in, or after `doneAfterWrites` writes.
class ScriptedOutput : public opc::OutputStream {
public:
  std::size_t write(const unsigned char* data, std::size_t count) override {
    ++writes_;
    // `taken_` never grows beyond `capacity_`, because each write is cut to the room left, so the
    // subtraction cannot wrap.
    const std::size_t n = std::min({count, piece_, capacity_ - taken_.size()});
    taken_.insert(taken_.end(), data, data + n);
    return n;
  }
  // Either limit ends the stream. The write count includes writes that took nothing, so
  // `doneAfterWrites_` of 1 ends it after the first call, however many bytes that took.
  bool isDone() const override { return taken_.size() >= capacity_ || writes_ >= doneAfterWrites_; }
  void flush() override {}
  void close() override {}

  // SIZE_MAX switches a limit off, so an untouched output takes everything and never reports being
  // done.
  std::size_t piece_ = SIZE_MAX;
  std::size_t capacity_ = SIZE_MAX;
  std::size_t doneAfterWrites_ = SIZE_MAX;
  std::size_t writes_ = 0;
  Bytes taken_;
};

// A stream buffer that collects what is written, cannot seek (as a pipe:
// tellp() gives -1) and fails once `capacity` bytes have gone in.
class PipeBuf : public std::streambuf {
public:
  // No seek function is overridden, and the std::streambuf default reports failure, which is where
  // the -1 from tellp() comes from.
  explicit PipeBuf(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  std::string taken;

protected:
  // No put area is set up, so single characters arrive here one at a time. An eof argument carries
  // no character to store and is answered with a value that means success.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (taken.size() >= capacity_) return traits_type::eof();
    taken.push_back(traits_type::to_char_type(ch));
    return ch;
  }
  // Keeps what fits and returns the short count, which makes std::ostream::write() set badbit.
  // With capacity 2, writing "xyz" stores "xy" and returns 2.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::size_t k = std::min(static_cast<std::size_t>(n), capacity_ - taken.size());
    taken.append(s, k);
    return static_cast<std::streamsize>(k);
  }

private:
  std::size_t capacity_;
};

// A stream buffer that gives `good` bytes and then fails with an I/O error.
class FailingReadBuf : public std::streambuf {
public:
  // `good` must hold at least one byte, because the first underflow() returns its first character.
  // `failAtEnd` selects what follows the bytes: an exception or an ordinary end of file.
  FailingReadBuf(std::string good, bool failAtEnd)
      : good_(std::move(good)), failAtEnd_(failAtEnd) {}

protected:
  // The first call exposes the whole string as the get area, so the next call comes only once all
  // of it has been consumed.
  int_type underflow() override {
    if (served_) {
      // Input functions of std::istream catch this and set badbit instead of passing it on, unless
      // the stream's exception mask asks for it.
      if (failAtEnd_) throw std::runtime_error("read error");
      return traits_type::eof();
    }
    served_ = true;
    setg(good_.data(), good_.data(), good_.data() + good_.size());
    return traits_type::to_int_type(good_[0]);
  }

private:
  std::string good_;
  bool failAtEnd_;
  bool served_ = false;
};

TEST(ByteArrayAdaptors, ReadWriteAndStates) {
  const Bytes source = {1, 2, 3, 4, 5};
  opc::ByteArrayInAdaptor in(source);
  unsigned char buf[16] = {};
  EXPECT_EQ(in.read(buf, 3), 3u);
  EXPECT_FALSE(in.isDone());
  EXPECT_EQ(in.read(buf, 16), 2u) << "only what is left";
  EXPECT_EQ(buf[0], 4);
  EXPECT_TRUE(in.isDone());
  EXPECT_EQ(in.read(buf, 16), 0u);
  // Only a close() followed by open() goes back to the first byte. While closed, the adaptor
  // counts as done and reads give 0.
  in.open();
  EXPECT_TRUE(in.isDone()) << "open() on an open adaptor does not rewind";
  in.close();
  EXPECT_TRUE(in.isDone());
  EXPECT_EQ(in.read(buf, 16), 0u);
  in.open();
  EXPECT_EQ(in.read(buf, 16), 5u) << "reopening rewinds";

  Bytes target = {9, 9};
  opc::ByteArrayOutAdaptor out(target);
  const unsigned char more[] = {7, 8};
  EXPECT_EQ(out.write(more, 2), 2u);
  EXPECT_EQ(target, (Bytes{9, 9, 7, 8})) << "a new adaptor appends";
  EXPECT_FALSE(out.isDone());
  // The vector grows to five elements without the adaptor knowing. Its own end is still at four,
  // and even a write of zero bytes cuts the vector back to that.
  target.push_back(42);
  EXPECT_EQ(out.write(more, 0), 0u);
  EXPECT_EQ(target, (Bytes{9, 9, 7, 8})) << "a zero write cuts what was appended behind it";
}

TEST(StdIStreamAdaptor, StartsAtCurrentPositionAndReopensAtStart) {
  std::istringstream stream("abcdef");
  // Takes 'a' away before the adaptor exists, which leaves five bytes for the first read.
  stream.get();
  opc::StdIStreamAdaptor in(stream);
  unsigned char buf[16];
  // Asking for 16 bytes runs the stream into its end and sets its state flags. Reopening must
  // clear them as well as seek, or the later read of 'a' would fail.
  EXPECT_EQ(in.read(buf, 16), 5u);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_TRUE(in.isDone());
  in.open();
  EXPECT_TRUE(in.isDone()) << "already open: no rewind";
  in.close();
  EXPECT_EQ(in.read(buf, 16), 0u);
  in.open();
  EXPECT_FALSE(in.isDone()) << "the end state is cleared";
  EXPECT_EQ(in.read(buf, 2), 2u);
  EXPECT_EQ(buf[0], 'a');
}

TEST(StdOStreamAdaptor, CountsWhatTheStreamTook) {
  const unsigned char data[] = {'x', 'y', 'z'};
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t expected;
    bool done;
  } cases[] = {
      {"pipe that cannot tell its position takes all", SIZE_MAX, 3, false},
      {"failed write counts nothing", 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeBuf buf(c.capacity);
    std::ostream stream(&buf);
    // Confirms the premise of the case: the adaptor cannot work out the count from stream
    // positions here.
    ASSERT_EQ(stream.tellp(), std::streampos(-1));
    opc::StdOStreamAdaptor out(stream);
    // With capacity 2 the buffer does keep two of the three bytes, yet the expected count is 0,
    // because the stream as a whole failed.
    EXPECT_EQ(out.write(data, 3), c.expected);
    EXPECT_EQ(out.isDone(), c.done);
    EXPECT_EQ(out.write(data, 3), c.done ? 0u : 3u) << "a failed stream takes nothing more";
  }
  std::ostringstream seekable;
  opc::StdOStreamAdaptor out(seekable);
  EXPECT_EQ(out.write(data, 3), 3u);
  EXPECT_EQ(seekable.str(), "xyz");
}

TEST(DeviceWrappers, SourceEndsWithMinusOne) {
  const Bytes empty;
  opc::ByteArrayInAdaptor done(empty);
  opc::InputStreamSource source(done);
  char buf[4];
  EXPECT_EQ(source.read(buf, 4), -1);

  // The first read may give nothing although two bytes are waiting. The source must answer 0 then,
  // and -1 only once the input is done, or a reader would take a pause for the end.
  ScriptedInput waiting(Bytes{1, 2}, {0, 2});
  opc::InputStreamSource pending(waiting);
  EXPECT_EQ(pending.read(buf, 4), 0) << "not done, nothing yet";
  EXPECT_EQ(pending.read(buf, 4), 2);
  EXPECT_EQ(pending.read(buf, 4), -1);

  Bytes sink;
  opc::ByteArrayOutAdaptor out(sink);
  opc::OutputStreamSink device(out);
  EXPECT_EQ(device.write("ab", 2), 2);
  EXPECT_TRUE(device.flush());
  EXPECT_EQ(asString(sink), "ab");
}

// Separates an output that stops between chunks, which is a success, from one that stops inside a
// chunk, which is a failure because bytes already read are lost. In the failing case the capacity
// is 16384 + 5000 = 21384, so it fills up 5000 bytes into the second chunk.
TEST(CopyStreamToStream, ScriptedInputsAndOutputs) {
  const std::size_t chunk = 16384;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieces; // input
    std::size_t outPiece, outCapacity, outDoneAfterWrites;
    bool expected;
    std::size_t expectedTaken;
  } cases[] = {
      {"empty input writes nothing", 0, {chunk}, SIZE_MAX, SIZE_MAX, SIZE_MAX, true, 0},
      {"short last chunk written in full",
       2 * chunk + 5,
       {chunk},
       SIZE_MAX,
       SIZE_MAX,
       SIZE_MAX,
       true,
       2 * chunk + 5},
      {"input pauses without being done",
       100,
       {0, 0, 30, 0, 70},
       SIZE_MAX,
       SIZE_MAX,
       SIZE_MAX,
       true,
       100},
      {"output takes pieces", chunk + 10, {chunk}, 1000, SIZE_MAX, SIZE_MAX, true, chunk + 10},
      {"output fails mid-chunk",
       3 * chunk,
       {chunk},
       3000,
       chunk + 5000,
       SIZE_MAX,
       false,
       chunk + 5000},
      {"output done after a complete chunk",
       3 * chunk,
       {chunk},
       SIZE_MAX,
       SIZE_MAX,
       1,
       true,
       chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(c.size);
    ScriptedInput in(data, c.pieces);
    ScriptedOutput out;
    out.piece_ = c.outPiece;
    out.capacity_ = c.outCapacity;
    out.doneAfterWrites_ = c.outDoneAfterWrites;
    EXPECT_EQ(opc::StreamHelper::copyStreamToStream(in, out), c.expected);
    // Stops the test on a wrong size, since the comparison below walks `data` for as many bytes as
    // were taken and could run past its end.
    ASSERT_EQ(out.taken_.size(), c.expectedTaken);
    EXPECT_TRUE(std::equal(out.taken_.begin(), out.taken_.end(), data.begin()))
        << "bytes in order, none twice";
  }
}

TEST(CopyStreamToStream, ClosedInputAndAppendingOutput) {
  const Bytes data = pattern(40000);
  opc::ByteArrayInAdaptor closed(data);
  // A closed input counts as done, so the copy succeeds without writing and the sink keeps its
  // single byte.
  closed.close();
  Bytes sink = {0xAA};
  opc::ByteArrayOutAdaptor out(sink);
  EXPECT_TRUE(opc::StreamHelper::copyStreamToStream(closed, out));
  EXPECT_EQ(sink.size(), 1u);

  opc::ByteArrayInAdaptor in(data);
  EXPECT_TRUE(opc::StreamHelper::copyStreamToStream(in, out));
  ASSERT_EQ(sink.size(), 1 + data.size());
  // Skips the 0xAA that was in the sink beforehand; the copy must land after it, not over it.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sink.begin() + 1));
}

TEST(CopyStreamToStream, StandardStreams) {
  const std::string text = asString(pattern(50000));
  {
    SCOPED_TRACE("pipe-like output: every byte once, and the copy ends");
    std::istringstream in(text);
    PipeBuf buf;
    std::ostream out(&buf);
    EXPECT_TRUE(opc::StreamHelper::copyStreamToStream(in, out));
    // Comparing inside EXPECT_TRUE keeps 50000 bytes of binary data out of the failure message.
    EXPECT_TRUE(buf.taken == text);
  }
  {
    SCOPED_TRACE("output failing part way");
    std::istringstream in(text);
    PipeBuf buf(20000);
    std::ostream out(&buf);
    EXPECT_FALSE(opc::StreamHelper::copyStreamToStream(in, out));
    EXPECT_TRUE(out.bad());
    // Only an upper bound is checked. How many bytes get through before the failure is left open.
    EXPECT_LE(buf.taken.size(), 20000u);
  }
  {
    SCOPED_TRACE("partly read input starts at its position");
    std::istringstream in(text);
    // The copy must not rewind the stream, so the first 100 bytes have to be absent from the sink.
    in.ignore(100);
    Bytes sink;
    opc::ByteArrayOutAdaptor out(sink);
    EXPECT_TRUE(opc::StreamHelper::copyStreamToStream(in, out));
    EXPECT_TRUE(asString(sink) == text.substr(100));
  }
  {
    SCOPED_TRACE("from a library stream into a standard one");
    const Bytes data = pattern(20000);
    opc::ByteArrayInAdaptor in(data);
    std::ostringstream out;
    EXPECT_TRUE(opc::StreamHelper::copyStreamToStream(in, out));
    EXPECT_TRUE(out.str() == asString(data));
  }
}

TEST(CopyStreamToStream, ReadErrorIsNotEndOfFile) {
  struct Case {
    const char* name;
    bool failAtEnd;
  } cases[] = {{"plain end of file", false}, {"read error after some bytes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingReadBuf buf("0123456789", c.failAtEnd);
    std::istream in(&buf);
    std::ostringstream out;
    // The result is true in both cases, so it cannot reveal a failed read. A caller has to look at
    // the state of the input stream afterwards.
    EXPECT_TRUE(opc::StreamHelper::copyStreamToStream(in, out)) << "every chunk read was written";
    // After a read error the output is not compared, because the test does not fix how many of the
    // ten bytes arrive before the exception.
    if (!c.failAtEnd) {
      EXPECT_EQ(out.str(), "0123456789");
    }
    EXPECT_EQ(in.bad(), c.failAtEnd) << "the caller tells a failed read from the end by badbit";
    EXPECT_EQ(in.eof(), !c.failAtEnd);
  }
}

} // namespace
