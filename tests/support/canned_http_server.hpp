// SPDX-License-Identifier: Apache-2.0
#pragma once

// A loopback HTTP/1.1 server for tests, answering each request with what
// the test's handler returns: what a real server will not do on demand (a
// hostile, endless, lying or missing reply). It listens on a free port of
// a loopback address, serves each connection in a thread of its own, and
// records every request it has read.
//
//   opcfs_test::CannedHttpServer server([](const opcfs_test::HttpRequest& r) {
//     if (r.method == "HEAD") return opcfs_test::HttpReply::status(404);
//     return opcfs_test::HttpReply::status(200, {{"Content-Type", "text/plain"}}, "hello");
//   });
//   ... requests to server.url("/bucket/key") ...
//   EXPECT_EQ(server.requests().at(0).target, "/bucket/key");
//
// A request is read as sent: the request line (the target exactly as the
// client wrote it, dot segments and escapes included), the header fields,
// and a body of the length Content-Length announces (an "Expect:
// 100-continue" is answered first). A chunked request body is not read:
// such a request is answered 411 and the connection closed.
//
// Replies (HttpReply):
//   - status(code, headers, body): a status line, the headers, a
//     Content-Length of the body unless the headers give one (which may
//     lie), then the body (not for HEAD). The connection stays open for the
//     next request unless the headers say "Connection: close".
//   - raw(bytes): exactly these bytes, then the connection is closed.
//   - generated(code, headers, next): the head as status() would send it
//     (no Content-Length added: give one to announce a size), then the
//     chunks `next` appends to its string argument until it returns false,
//     the client goes away, or the server stops; then the connection is
//     closed. For endless or huge bodies.
//   - closeWithoutReply(): the connection is closed, nothing sent.
//
// Bounds: at most kMaxConnections at once (more are closed at once), a
// request head of at most 64 KiB and a body of at most 64 MiB (else the
// connection is closed), an idle connection closed after 30 s, and every
// wait wakes at least every 50 ms to see whether the server is stopping.
// The destructor stops the server and joins every thread; a handler must
// not block for long. Traffic goes only to loopback.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace opcfs_test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// A request as it arrived.
struct HttpRequest {
  std::string method;  ///< "GET"
  std::string target;  ///< exactly as sent: "/b/a/../x?list-type=2"
  std::string version; ///< "HTTP/1.1"
  HttpHeaders headers; ///< in order, names as sent
  std::string body;

  /// The first value of the header `name` (compared without case); "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  /// The request as text, as it would be sent again: the request line, the
  /// fields as read (values without the blanks around them), an empty
  /// line, the body.
  std::string text() const;
};

/// What the server answers; see the file comment for the kinds.
struct HttpReply {
  enum class Kind { Status, Raw, Generated, Close };
  /// Appends the next chunk of a generated body to `chunk` (empty on
  /// entry); false ends the body (what was appended is still sent).
  using Generator = std::function<bool(std::string& chunk)>;

  static HttpReply status(int code, HttpHeaders headers = {}, std::string body = std::string());
  static HttpReply raw(std::string bytes);
  static HttpReply generated(int code, HttpHeaders headers, Generator next);
  static HttpReply closeWithoutReply();

  /// A generator of `chunk` repeated without end.
  static Generator endless(std::string chunk);

  Kind kind = Kind::Status;
  int code = 200;
  HttpHeaders headers;
  std::string body; ///< the body, or the raw bytes
  Generator next;
};

class CannedHttpServer {
public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  static constexpr std::size_t kMaxConnections = 64;

  /// Listens on a free port of `address` (a loopback IPv4 address);
  /// std::runtime_error when it cannot.
  explicit CannedHttpServer(Handler handler, const std::string& address = "127.0.0.1");
  /// Stops accepting, closes every connection, joins every thread.
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const noexcept { return port_; }
  /// "http://address:port" + `path` (which starts with "/" when given).
  std::string url(const std::string& path = std::string()) const;
  /// Every request read so far, in the order they were read.
  std::vector<HttpRequest> requests() const;
  /// Connections accepted so far.
  std::size_t connections() const noexcept { return accepted_; }
  /// Body bytes sent so far by generated replies (what the client took in
  /// or the kernel buffered).
  std::size_t generatedBytes() const noexcept { return generated_; }

private:
  struct Connection;
  void acceptLoop();
  void serve(int fd);
  void reapFinished();

  Handler handler_;
  std::string address_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> generated_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

} // namespace opcfs_test
