// SPDX-License-Identifier: Apache-2.0
// The recording relay: the client side is a CannedHttpServer whose handler
// passes each request on over a plain socket, one connection per request.

#include "support/recording_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace opcfs_test {

namespace {

// Checked in readMore() after each append, against everything the string being filled then holds.
constexpr std::size_t kMaxReply = std::size_t{64} << 20;
constexpr int kReplyWaitMs = 30000;

// Changes only ASCII letters, whatever the locale, which is enough to compare field names and
// codings.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Resumes after the inserted text, so a `to` that contains `from` cannot be matched again
    // without end: "a" to "aa" turns "ab" into "aab" and goes on at 2.
    at += to.size();
  }
  return text;
}

// Closes the descriptor it holds.
struct Socket {
  // Negative when there is none to close. A copy would close the same descriptor twice, so keep a
  // single owner.
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL makes a connection
    // closed by the server an error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more of the reply into `in`; false at the end of the connection, a
// failure, a reply too large or the time limit.
bool readMore(int fd, std::string& in) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kReplyWaitMs)) < 0 && errno == EINTR) {
  }
  // 0 is the time limit, a negative value a failure other than an interruption.
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  in.append(buffer, static_cast<std::size_t>(n));
  return in.size() <= kMaxReply;
}

// Decodes a chunked body that starts `body`, reading the rest from `fd`;
// trailer fields are not expected.
bool readChunked(int fd, std::string& body) {
  std::string decoded;
  // Each round takes one whole chunk off the front of `body`. For "5\r\nhello\r\n", lineEnd is 1
  // and size 5, so it waits for 1 + 2 + 5 + 2 = 10 bytes, copies 5 from offset 3 and erases all
  // 10.
  for (;;) {
    std::size_t lineEnd;
    while ((lineEnd = body.find("\r\n")) == std::string::npos)
      if (!readMore(fd, body)) return false;
    // The size is hexadecimal; parsing stops at the first other character, so a chunk extension
    // after it is ignored.
    const std::size_t size = std::strtoul(body.c_str(), nullptr, 16);
    while (body.size() < lineEnd + 2 + size + 2)
      if (!readMore(fd, body)) return false;
    decoded += body.substr(lineEnd + 2, size);
    body.erase(0, lineEnd + 2 + size + 2);
    if (size == 0) break;
  }
  body = std::move(decoded);
  return true;
}

} // namespace

RecordingRelay::RecordingRelay(int serverPort, Disturbance disturb, Origin origin)
    : serverPort_(serverPort), origin_(origin), disturb_(std::move(disturb)),
      server_([this](const HttpRequest& r) { return relay(r); }) {}

std::u16string RecordingRelay::iri(const std::string& path) const {
  // Kept in a variable because both iterators must come from the same string. Each byte becomes
  // one UTF-16 unit without decoding, so `path` has to be ASCII.
  const std::string u = url(path);
  return std::u16string(u.begin(), u.end());
}

// A request that has already copied the previous disturbance in relay() still runs with that one.
void RecordingRelay::setDisturbance(Disturbance disturb) {
  std::lock_guard<std::mutex> lock(mutex_);
  disturb_ = std::move(disturb);
}

std::string RecordingRelay::summary(std::size_t from) const {
  const std::vector<HttpRequest> all = requests();
  std::string out;
  for (std::size_t i = from; i < all.size(); ++i)
    out += all[i].method + " " + all[i].target + "\n";
  return out;
}

void RecordingRelay::mark() {
  std::lock_guard<std::mutex> lock(mutex_);
  // arrived_ is only ever appended to, so mark_ stays within it and Turn::index keeps counting
  // across marks.
  mark_ = arrived_.size();
}

std::vector<std::string> RecordingRelay::methods() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::string>(arrived_.begin() + static_cast<std::ptrdiff_t>(mark_),
                                  arrived_.end());
}

HttpReply RecordingRelay::relay(const HttpRequest& request) {
  Turn turn{};
  Disturbance disturb;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both counts are taken before this request is added, so they start at 0. With GET, PUT, PUT
    // arrived and the mark at 2, a further PUT gets index 3 and ofMethod 1.
    turn.index = arrived_.size();
    turn.ofMethod = static_cast<std::size_t>(std::count(
        arrived_.begin() + static_cast<std::ptrdiff_t>(mark_), arrived_.end(), request.method));
    arrived_.push_back(request.method);
    disturb = disturb_; // called unlocked: it may take its time, or set another
  }
  // Stays Kind::Pass when no disturbance is set.
  Action action;
  if (disturb) action = disturb(request, turn);
  if (action.kind == Action::Kind::Answer) return action.reply;
  std::optional<HttpReply> reply = forward(request);
  // Tested before `reply`, so the test's answer goes out even when the server could not be
  // reached.
  if (action.kind == Action::Kind::AnswerInstead) return action.reply;
  if (action.kind == Action::Kind::LoseReply || !reply) return HttpReply::closeWithoutReply();
  return *reply;
}

// Runs without the lock: it uses only members that do not change after construction, so a slow
// server does not hold up other requests.
std::optional<HttpReply> RecordingRelay::forward(const HttpRequest& request) const {
  const bool rewrite = origin_ == Origin::Rewritten;
  const std::string serverHost = "127.0.0.1:" + std::to_string(serverPort_);
  const std::string serverOrigin = "http://" + serverHost;
  const std::string ownOrigin = url();

  const Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const int fd = socket.fd;
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;

  // The relay has the whole body already: no Expect; one request per connection.
  HttpRequest out;
  out.method = request.method;
  out.target = request.target;
  out.version = "HTTP/1.1";
  // Only fields are rewritten, not the request's body, so the client's Content-Length still fits.
  out.body = request.body;
  for (const auto& [name, value] : request.headers) {
    const std::string n = lower(name);
    if (n == "expect" || n == "connection") continue;
    if (rewrite && n == "host")
      out.headers.emplace_back(name, serverHost);
    else
      out.headers.emplace_back(name, rewrite ? replaced(value, ownOrigin, serverOrigin) : value);
  }
  // Also makes the server end the connection after its reply, which delimits a body sent without
  // length or chunks.
  out.headers.emplace_back("Connection", "close");
  if (!sendAll(fd, out.text())) return std::nullopt;

  // The head, past any interim (1xx) one.
  std::string in;
  HttpReply reply;
  std::size_t headEnd;
  for (;;) {
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(fd, in)) return std::nullopt;
    const std::size_t firstSpace = in.find(' ');
    if (firstSpace == std::string::npos || firstSpace > headEnd) return std::nullopt;
    // From "HTTP/1.1 201 Created" this reads 201, just after the first space.
    reply.code = std::atoi(in.c_str() + firstSpace + 1);
    if (reply.code >= 200) break;
    // Bytes of the next head may already be in `in`, so only the interim one is removed.
    in.erase(0, headEnd + 4);
  }
  reply.kind = HttpReply::Kind::Status;
  bool chunked = false;
  // -1 means no Content-Length was given; 0 is a valid length.
  long long length = -1;
  for (std::size_t at = in.find("\r\n") + 2; at < headEnd;) {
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
    // Not passed back, because the body goes to the client already decoded.
    if (n == "transfer-encoding") {
      chunked = lower(value).find("chunked") != std::string::npos;
      continue;
    }
    if (n == "connection" || n == "keep-alive") continue;
    if (n == "content-length") length = std::atoll(value.c_str());
    reply.headers.emplace_back(name, rewrite ? replaced(value, serverOrigin, ownOrigin) : value);
  }

  std::string body = in.substr(headEnd + 4);
  // These replies end with their head even if it gives a Content-Length; waiting for a body would
  // fail or run into the time limit.
  const bool noBody = request.method == "HEAD" || reply.code == 204 || reply.code == 304;
  if (noBody) {
    body.clear();
  } else if (chunked) {
    if (!readChunked(fd, body)) return std::nullopt;
  } else if (length >= 0) {
    while (body.size() < static_cast<std::size_t>(length))
      if (!readMore(fd, body)) return std::nullopt;
    body.resize(static_cast<std::size_t>(length));
  } else {
    while (readMore(fd, body)) {
    }
  }
  // Replacing port 8080 by 40123 makes the body one byte longer per occurrence, so the old length
  // no longer fits. A reply without a body keeps the field as it came.
  if (rewrite && !noBody) {
    // The rewritten body has a length of its own, which the relay's server adds.
    reply.headers.erase(
        std::remove_if(reply.headers.begin(), reply.headers.end(),
                       [](const auto& field) { return lower(field.first) == "content-length"; }),
        reply.headers.end());
    body = replaced(body, serverOrigin, ownOrigin);
  }
  reply.body = std::move(body);
  return reply;
}

} // namespace opcfs_test
