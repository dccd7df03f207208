// SPDX-License-Identifier: Apache-2.0
#pragma once

// A listener on a loopback address that records every request it receives
// and answers each with one fixed reply, for tests of where requests (and
// credentials) go. It speaks just enough HTTP/1.1 for that: the head of a
// request, and a body of the length it announces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace opcfs_test {

class RecordingListener {
public:
  /// Listens on a free port of `address` ("127.0.0.2"); `reply` is sent,
  /// as it stands, in answer to every request.
  RecordingListener(const std::string& address, std::string reply)
      : address_(address), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on " + address);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  int port() const { return port_; }
  /// "http://address:port/" + rest.
  std::string url(const std::string& rest) const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/" + rest;
  }
  /// Everything received so far, requests one after the other.
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  // One request per connection: its head, its body, then the reply.
  void serve(int client) {
    std::string request;
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    while (request.size() < wanted) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t field = lower(request.substr(0, end)).find("\r\ncontent-length:");
        if (field != std::string::npos)
          length = std::strtoul(request.c_str() + field + 17, nullptr, 10);
        wanted = end + 4 + length;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_ += request;
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::write(client, reply_.data() + sent, reply_.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::string lower(std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  }

  std::string address_;
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

} // namespace opcfs_test
