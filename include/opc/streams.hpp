// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Byte-stream interfaces, adaptors over standard streams and byte vectors,
/// and the copy between them.

#include <opc/opcfs_export.hpp>

#include <boost/core/noncopyable.hpp>

#include <cstddef>
#include <ios>
#include <istream>
#include <ostream>
#include <vector>

namespace opc {

/// A source of bytes. Not copyable. A read may give fewer bytes than asked,
/// or none while more are still to come: only `isDone()` tells the end.
class OPCFS_EXPORT InputStream : private boost::noncopyable {
public:
  InputStream();
  /// Reopens a closed stream at its start; does nothing on an open one.
  virtual void open() = 0;
  /// Reads up to `count` bytes into `buffer`; returns how many were placed.
  virtual std::size_t read(unsigned char* buffer, std::size_t count) = 0;
  /// True when no more bytes will come.
  virtual bool isDone() const = 0;
  /// Stops reading: a closed stream reads nothing and is done until `open()`.
  virtual void close() = 0;
  virtual ~InputStream();
};

/// A sink of bytes. Not copyable.
class OPCFS_EXPORT OutputStream : private boost::noncopyable {
public:
  OutputStream();
  /// Writes up to `count` bytes; returns how many were taken.
  virtual std::size_t write(const unsigned char* data, std::size_t count) = 0;
  /// True when the stream takes no more bytes.
  virtual bool isDone() const = 0;
  /// Passes the bytes taken so far on to where the stream writes them.
  virtual void flush() = 0;
  /// Ends writing; what a closed stream does with further bytes is up to it.
  virtual void close() = 0;
  virtual ~OutputStream();
};

/// Reads from a `std::istream` it does not own. Starts open, at the stream's
/// current position. `isDone()` turns true at the end of the stream and after
/// a read error alike; a caller that must tell them apart (a copy that has to
/// be complete) checks the stream's own state: `eof()` without `bad()`.
class OPCFS_EXPORT StdIStreamAdaptor : public InputStream {
public:
  /// Reads `stream`, which must outlive the adaptor.
  explicit StdIStreamAdaptor(std::istream& stream);
  /// On a closed adaptor: clears the stream's state and seeks it to its
  /// start (a stream that cannot seek then stays failed and done).
  void open() override;
  std::size_t read(unsigned char* buffer, std::size_t count) override;
  bool isDone() const override;
  void close() override;

private:
  std::istream& stream_;
  bool open_;
};

/// Writes to a `std::ostream` it does not own. `write` counts every byte as
/// taken while the stream stays good, and none once a write has failed, so a
/// stream that cannot tell its position (a pipe) is never sent a byte twice.
class OPCFS_EXPORT StdOStreamAdaptor : public OutputStream {
public:
  /// Writes to `stream`, which must outlive the adaptor.
  explicit StdOStreamAdaptor(std::ostream& stream);
  std::size_t write(const unsigned char* data, std::size_t count) override;
  /// True once the stream is no longer good.
  bool isDone() const override;
  /// Flushes the stream; a failure shows in the stream's state.
  void flush() override;
  /// Does nothing: the stream belongs to the caller.
  void close() override;

private:
  std::ostream& stream_;
};

/// Reads from a byte vector it does not own. Starts open, at the first byte.
class OPCFS_EXPORT ByteArrayInAdaptor : public InputStream {
public:
  /// Reads `bytes`, which must outlive the adaptor and not shrink meanwhile.
  explicit ByteArrayInAdaptor(const std::vector<unsigned char>& bytes);
  /// On a closed adaptor: starts again at the first byte.
  void open() override;
  std::size_t read(unsigned char* buffer, std::size_t count) override;
  /// True when closed or every byte has been read.
  bool isDone() const override;
  void close() override;

private:
  const std::vector<unsigned char>& bytes_;
  std::size_t position_;
  bool open_;
};

/// Writes into a byte vector it does not own, starting at its size when the
/// adaptor was made (so it appends). Never done.
class OPCFS_EXPORT ByteArrayOutAdaptor : public OutputStream {
public:
  /// Appends to `bytes`, which must outlive the adaptor.
  explicit ByteArrayOutAdaptor(std::vector<unsigned char>& bytes);
  /// Takes all `count` bytes (the vector grows; std::bad_alloc when it cannot).
  std::size_t write(const unsigned char* data, std::size_t count) override;
  bool isDone() const override;
  /// Does nothing: the bytes are in the vector already.
  void flush() override;
  /// Does nothing; later writes still append.
  void close() override;

private:
  std::vector<unsigned char>& bytes_;
  std::size_t position_;
};

/// A Boost.Iostreams Source over an `InputStream`: `read` gives -1 at the end.
class OPCFS_EXPORT InputStreamSource {
public:
  /// The character type Boost.Iostreams asks of a device.
  typedef char char_type;
  /// Reads from `stream`, which must outlive the source (copies share it).
  explicit InputStreamSource(InputStream& stream);
  /// Up to `n` bytes into `s`: the count, 0 for a request of none (or a read
  /// that gave none yet), -1 once the stream is done.
  std::streamsize read(char* s, std::streamsize n);

private:
  InputStream& stream_;
};

/// A Boost.Iostreams Sink over an `OutputStream`.
class OPCFS_EXPORT OutputStreamSink {
public:
  /// The character type Boost.Iostreams asks of a device.
  typedef char char_type;
  /// Writes to `stream`, which must outlive the sink (copies share it).
  explicit OutputStreamSink(OutputStream& stream);
  /// Writes up to `n` bytes of `s`; returns how many the stream took.
  std::streamsize write(const char* s, std::streamsize n);
  /// Flushes the stream; always true, as `OutputStream::flush()` reports nothing.
  bool flush();

private:
  OutputStream& stream_;
};

/// Copies between streams. No overload opens, flushes or closes a stream.
class OPCFS_EXPORT StreamHelper {
public:
  /** @{ */
  /// Copies until the input or the output is done. True when every chunk
  /// read was written completely. A read error on a standard input stream
  /// also ends the copy and still gives true: a caller that needs the whole
  /// source checks the stream (`eof()` without `bad()`). An output that is
  /// done before the input is false only when bytes read were left over.
  /// Standard streams are used through the adaptors above; exceptions of
  /// the streams pass through.
  static bool copyStreamToStream(InputStream& in, OutputStream& out);
  static bool copyStreamToStream(std::istream& in, OutputStream& out);
  static bool copyStreamToStream(InputStream& in, std::ostream& out);
  static bool copyStreamToStream(std::istream& in, std::ostream& out);
  /** @} */
};

} // namespace opc
