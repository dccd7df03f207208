// SPDX-License-Identifier: Apache-2.0
// The canned-reply loopback server: plain sockets and poll, one thread per
// connection, every wait bounded so that the destructor always returns.

#include "support/canned_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace opcfs_test {

namespace {

constexpr std::size_t kMaxHead = std::size_t{64} * 1024;
constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;
constexpr int kTickMs = 50;
constexpr auto kIdleLimit = std::chrono::seconds(30);

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t'))
    ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
    --e;
  return text.substr(b, e - b);
}

const char* reasonOf(int code) {
  switch (code) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 204:
    return "No Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 301:
    return "Moved Permanently";
  case 304:
    return "Not Modified";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 409:
    return "Conflict";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 500:
    return "Internal Server Error";
  case 503:
    return "Service Unavailable";
  default:
    return "Reply";
  }
}

bool hasHeader(const HttpHeaders& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& field : headers)
    if (lower(field.first) == wanted) return true;
  return false;
}

std::string headOf(int code, const HttpHeaders& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reasonOf(code) + "\r\n";
  for (const auto& [name, value] : headers)
    head += name + ": " + value + "\r\n";
  return head;
}

// Closes the descriptor it holds.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

} // namespace

std::string HttpRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, value] : headers)
    if (lower(n) == wanted) return value;
  return std::string();
}

bool HttpRequest::hasHeader(const std::string& name) const {
  return opcfs_test::hasHeader(headers, name);
}

std::string HttpRequest::text() const {
  std::string out = method + " " + target + " " + version + "\r\n";
  for (const auto& [name, value] : headers)
    out += name + ": " + value + "\r\n";
  return out + "\r\n" + body;
}

HttpReply HttpReply::status(int code, HttpHeaders headers, std::string body) {
  HttpReply reply;
  reply.kind = Kind::Status;
  reply.code = code;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::raw(std::string bytes) {
  HttpReply reply;
  reply.kind = Kind::Raw;
  reply.body = std::move(bytes);
  return reply;
}

HttpReply HttpReply::generated(int code, HttpHeaders headers, Generator next) {
  HttpReply reply;
  reply.kind = Kind::Generated;
  reply.code = code;
  reply.headers = std::move(headers);
  reply.next = std::move(next);
  return reply;
}

HttpReply HttpReply::closeWithoutReply() {
  HttpReply reply;
  reply.kind = Kind::Close;
  return reply;
}

HttpReply::Generator HttpReply::endless(std::string chunk) {
  return [chunk = std::move(chunk)](std::string& out) {
    out = chunk;
    return true;
  };
}

struct CannedHttpServer::Connection {
  std::thread thread;
  std::atomic<bool> done{false};
};

CannedHttpServer::CannedHttpServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), address_(address) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("canned HTTP server: cannot listen on " + address);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

CannedHttpServer::~CannedHttpServer() {
  stop_ = true;
  acceptor_.join();
  for (Connection& c : connections_)
    c.thread.join();
  ::close(listenFd_);
}

std::string CannedHttpServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<HttpRequest> CannedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void CannedHttpServer::reapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void CannedHttpServer::acceptLoop() {
  while (!stop_) {
    reapFinished();
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    connections_.emplace_back();
    Connection& c = connections_.back();
    c.thread = std::thread([this, fd, &c] {
      serve(fd);
      c.done = true;
    });
  }
}

void CannedHttpServer::serve(int rawFd) {
  const Socket socket{rawFd};
  const int fd = socket.fd;
  std::string pending; // bytes read and not yet part of a request
  auto lastActivity = std::chrono::steady_clock::now();

  // Waits for `events`; false when the server stops, the peer is gone or
  // the connection has been idle too long.
  const auto wait = [&](short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, kTickMs);
      if (n > 0) {
        if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
        if ((p.revents & events) != 0 || (p.revents & POLLHUP) != 0) return true;
      }
      if (n < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() - lastActivity > kIdleLimit) return false;
    }
    return false;
  };
  const auto readMore = [&]() {
    if (!wait(POLLIN)) return false;
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    lastActivity = std::chrono::steady_clock::now();
    return true;
  };
  const auto sendAll = [&](const char* data, std::size_t size) {
    while (size > 0) {
      if (!wait(POLLOUT)) return false;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      lastActivity = std::chrono::steady_clock::now();
    }
    return true;
  };

  for (;;) {
    // The head.
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || !readMore()) return;
    }
    if (end > kMaxHead) return;
    HttpRequest request;
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return;
    request.method = line.substr(0, s1);
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
    request.version = line.substr(s2 + 1);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string field =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
    }

    // The body.
    if (lower(request.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      const std::string refusal = headOf(411, {{"Content-Length", "0"}, {"Connection", "close"}});
      sendAll(refusal.data(), refusal.size());
      return;
    }
    const std::string lengthText = request.header("Content-Length");
    const unsigned long long length =
        lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
    if (length > kMaxBody) return;
    if (length > pending.size() &&
        lower(request.header("Expect")).find("100-continue") != std::string::npos) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(go.data(), go.size())) return;
    }
    while (pending.size() < length)
      if (!readMore()) return;
    request.body = pending.substr(0, static_cast<std::size_t>(length));
    pending.erase(0, static_cast<std::size_t>(length));

    HttpReply reply;
    try {
      reply = handler_(request);
    } catch (...) {
      reply = HttpReply::status(500, {{"Connection", "close"}});
    }
    const bool isHead = request.method == "HEAD";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(request));
    }

    switch (reply.kind) {
    case HttpReply::Kind::Close:
      return;
    case HttpReply::Kind::Raw:
      sendAll(reply.body.data(), reply.body.size());
      return;
    case HttpReply::Kind::Status: {
      HttpHeaders headers = reply.headers;
      if (!hasHeader(headers, "Content-Length"))
        headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
      std::string out = headOf(reply.code, headers) + "\r\n";
      if (!isHead) out += reply.body;
      if (!sendAll(out.data(), out.size())) return;
      bool closing = false;
      for (const auto& [name, value] : headers)
        closing = closing || (lower(name) == "connection" && lower(value) == "close");
      if (closing) return;
      break;
    }
    case HttpReply::Kind::Generated: {
      const std::string out = headOf(reply.code, reply.headers) + "\r\n";
      if (!sendAll(out.data(), out.size()) || isHead || !reply.next) return;
      std::string chunk;
      for (;;) {
        chunk.clear();
        const bool more = reply.next(chunk);
        if (!chunk.empty()) {
          if (!sendAll(chunk.data(), chunk.size())) return;
          generated_ += chunk.size();
        }
        if (!more || stop_) return;
      }
    }
    }
  }
}

} // namespace opcfs_test
