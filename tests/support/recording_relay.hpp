// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording relay in front of a real server on loopback: every request
// the client sends to the relay is recorded (CannedHttpServer::requests)
// and passed on, as it arrived, to the server on its own connection; the
// server's reply comes back. A test may disturb a request in turn: answer
// it itself, or pass it on and lose the reply (the server did the work,
// the client never learns of it).
//
//   opcfs_test::RecordingRelay relay(gatewayPort);
//   ... the client's endpoint is relay.url() ...
//   EXPECT_LE(relay.requests().size(), 3u);
//
// The relay speaks HTTP/1.1 as CannedHttpServer reads it; the server's
// reply is read by its Content-Length, chunked coding or the end of its
// connection, up to 64 MiB.

#include "support/canned_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace opcfs_test {

class RecordingRelay {
public:
  /// What the relay does with one request.
  struct Action {
    enum class Kind {
      Pass,         ///< pass it on, bring the reply back
      Answer,       ///< answer it with `reply`, the server never sees it
      LoseReply,    ///< pass it on, then close the connection without a reply
      AnswerInstead ///< pass it on, then answer with `reply` instead of the server's
    };
    Kind kind = Kind::Pass;
    HttpReply reply;
  };
  /// Decides about the request numbered `index` (from 0).
  using Disturbance = std::function<Action(const HttpRequest&, std::size_t index)>;

  explicit RecordingRelay(int serverPort, Disturbance disturb = nullptr)
      : serverPort_(serverPort), disturb_(std::move(disturb)),
        server_([this](const HttpRequest& r) { return relay(r); }) {}

  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  /// "METHOD target" of every request from `from` on, for messages.
  std::string summary(std::size_t from = 0) const {
    const std::vector<HttpRequest> all = server_.requests();
    std::string out;
    for (std::size_t i = from; i < all.size(); ++i)
      out += all[i].method + " " + all[i].target + "\n";
    return out;
  }

private:
  static constexpr std::size_t kMaxReply = std::size_t{64} << 20;

  HttpReply relay(const HttpRequest& request) {
    const std::size_t index = count_++;
    Action action;
    if (disturb_) action = disturb_(request, index);
    if (action.kind == Action::Kind::Answer) return action.reply;
    std::optional<HttpReply> reply = forward(request);
    if (action.kind == Action::Kind::AnswerInstead) return action.reply;
    if (action.kind == Action::Kind::LoseReply || !reply) return HttpReply::closeWithoutReply();
    return *reply;
  }

  static bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads more of the reply into `in`; false at the end of the connection,
  // a failure or the time limit (30 s without a byte).
  static bool readMore(int fd, std::string& in) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
    return in.size() <= kMaxReply;
  }

  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  std::optional<HttpReply> forward(const HttpRequest& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    // The relay has the whole body already; one request per connection.
    std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      const std::string n = lower(name);
      if (n == "expect" || n == "connection") continue;
      out += name + ": " + value + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + request.body;
    if (!sendAll(fd, out)) return std::nullopt;

    std::string in;
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(fd, in)) return std::nullopt;
    HttpReply reply;
    reply.kind = HttpReply::Kind::Status;
    const std::size_t firstSpace = in.find(' ');
    reply.code = std::atoi(in.c_str() + firstSpace + 1);
    bool chunked = false;
    long long length = -1;
    std::size_t at = in.find("\r\n") + 2;
    while (at < headEnd) {
      const std::size_t end = in.find("\r\n", at);
      const std::string line = in.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      const std::string n = lower(name);
      if (n == "transfer-encoding") {
        chunked = lower(value).find("chunked") != std::string::npos;
        continue;
      }
      if (n == "connection") continue;
      if (n == "content-length") length = std::atoll(value.c_str());
      reply.headers.emplace_back(name, value);
    }
    std::string body = in.substr(headEnd + 4);
    const bool noBody =
        request.method == "HEAD" || reply.code == 204 || reply.code == 304 || reply.code < 200;
    if (noBody) {
      body.clear();
    } else if (chunked) {
      std::string decoded;
      for (;;) {
        std::size_t lineEnd;
        while ((lineEnd = body.find("\r\n")) == std::string::npos)
          if (!readMore(fd, body)) return std::nullopt;
        const std::size_t size = std::strtoul(body.c_str(), nullptr, 16);
        while (body.size() < lineEnd + 2 + size + 2)
          if (!readMore(fd, body)) return std::nullopt;
        decoded += body.substr(lineEnd + 2, size);
        body.erase(0, lineEnd + 2 + size + 2);
        if (size == 0) break;
      }
      body = decoded;
    } else if (length >= 0) {
      while (body.size() < static_cast<std::size_t>(length))
        if (!readMore(fd, body)) return std::nullopt;
      body.resize(static_cast<std::size_t>(length));
    } else {
      while (readMore(fd, body)) {
      }
    }
    reply.body = std::move(body);
    return reply;
  }

  int serverPort_;
  Disturbance disturb_;
  std::atomic<std::size_t> count_{0};
  CannedHttpServer server_;
};

} // namespace opcfs_test
