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

/// A source of bytes. Not copyable.
class OPCFS_EXPORT InputStream : private boost::noncopyable {
public:
  InputStream();
  /// Reopens a closed stream at its start; does nothing on an open one.
  virtual void open() = 0;
  /// Reads up to `count` bytes into `buffer`; returns how many were placed.
  virtual std::size_t read(unsigned char* buffer, std::size_t count) = 0;
  /// True when no more bytes will come.
  virtual bool isDone() const = 0;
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
  virtual void flush() = 0;
  virtual void close() = 0;
  virtual ~OutputStream();
};

/// Reads from a `std::istream` it does not own. Starts open, at the stream's
/// current position. `isDone()` turns true at the end of the stream and after
/// a read error alike; a caller that must tell them apart (a copy that has to
/// be complete) checks the stream's own state: `eof()` without `bad()`.
class OPCFS_EXPORT StdIStreamAdaptor : public InputStream {
public:
  explicit StdIStreamAdaptor(std::istream& stream);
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
  explicit StdOStreamAdaptor(std::ostream& stream);
  std::size_t write(const unsigned char* data, std::size_t count) override;
  bool isDone() const override;
  void flush() override;
  void close() override;

private:
  std::ostream& stream_;
};

/// Reads from a byte vector it does not own.
class OPCFS_EXPORT ByteArrayInAdaptor : public InputStream {
public:
  explicit ByteArrayInAdaptor(const std::vector<unsigned char>& bytes);
  void open() override;
  std::size_t read(unsigned char* buffer, std::size_t count) override;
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
  explicit ByteArrayOutAdaptor(std::vector<unsigned char>& bytes);
  std::size_t write(const unsigned char* data, std::size_t count) override;
  bool isDone() const override;
  void flush() override;
  void close() override;

private:
  std::vector<unsigned char>& bytes_;
  std::size_t position_;
};

/// A Boost.Iostreams Source over an `InputStream`: `read` gives -1 at the end.
class OPCFS_EXPORT InputStreamSource {
public:
  typedef char char_type;
  explicit InputStreamSource(InputStream& stream);
  std::streamsize read(char* s, std::streamsize n);

private:
  InputStream& stream_;
};

/// A Boost.Iostreams Sink over an `OutputStream`.
class OPCFS_EXPORT OutputStreamSink {
public:
  typedef char char_type;
  explicit OutputStreamSink(OutputStream& stream);
  std::streamsize write(const char* s, std::streamsize n);
  bool flush();

private:
  OutputStream& stream_;
};

/// Copies between streams. No overload opens, flushes or closes a stream.
class OPCFS_EXPORT StreamHelper {
public:
  /// Copies until the input or the output is done. True when every chunk
  /// read was written completely.
  static bool copyStreamToStream(InputStream& in, OutputStream& out);
  static bool copyStreamToStream(std::istream& in, OutputStream& out);
  static bool copyStreamToStream(InputStream& in, std::ostream& out);
  static bool copyStreamToStream(std::istream& in, std::ostream& out);
};

} // namespace opc
