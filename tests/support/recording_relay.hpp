// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording, disturbing relay on a loopback port in front of a real
// server on 127.0.0.1: every request the client sends to the relay is
// recorded and passed on to the server, on a connection of its own, and
// the server's reply comes back. A test may disturb each request in turn:
// act before it is passed on (another client's write meanwhile), answer it
// itself (a refusal; a server gone: Action::drop()), or pass it on and then
// lose the reply or answer in the server's place (the server did the
// work, the client never learns of it).
//
//   opcfs_test::RecordingRelay relay(serverPort);
//   relay.setDisturbance([](const opcfs_test::HttpRequest& r, const RecordingRelay::Turn&) {
//     return r.method == "MOVE" ? RecordingRelay::Action::loseReply()
//                               : RecordingRelay::Action::pass();
//   });
//   ... the client's endpoint is relay.url() ...
//   EXPECT_LE(relay.requests().size(), 3u);
//
// A request passes on as it arrived (a signed request keeps its Host), or,
// with Origin::Rewritten, with the relay's origin ("http://127.0.0.1:port")
// in its fields replaced by the server's and the server's Host; the
// server's origin in the reply's fields and body is then replaced by the
// relay's. That is for protocols whose messages name the server (WebDAV's
// Destination, If and href).
//
// The relay speaks HTTP/1.1 as CannedHttpServer reads it; the server's
// reply is read by its Content-Length, chunked coding or the end of its
// connection, up to 64 MiB, waiting at most 30 s for each part of it. A
// reply the relay cannot read, or a server it cannot reach, closes the
// client's connection without a reply.

#include "support/canned_http_server.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    static Action pass() { return Action(); }
    static Action answer(HttpReply reply) { return Action{Kind::Answer, std::move(reply)}; }
    static Action loseReply() { return Action{Kind::LoseReply, HttpReply()}; }
    static Action answerInstead(HttpReply reply) {
      return Action{Kind::AnswerInstead, std::move(reply)};
    }
    /// Closes the connection without passing the request on: the server is gone.
    static Action drop() { return answer(HttpReply::closeWithoutReply()); }
  };
  /// Where a request stands, both counted from 0.
  struct Turn {
    std::size_t index;    ///< among every request the relay has received
    std::size_t ofMethod; ///< among those of its method since the last mark()
  };
  /// Decides about each request before it is passed on; may act itself.
  using Disturbance = std::function<Action(const HttpRequest&, const Turn&)>;
  /// How a request's naming of the server is passed on (see the file comment).
  enum class Origin { AsSent, Rewritten };

  /// Relays to the server on 127.0.0.1:`serverPort`; std::runtime_error
  /// when the relay cannot listen.
  explicit RecordingRelay(int serverPort, Disturbance disturb = nullptr,
                          Origin origin = Origin::AsSent);

  /// "http://127.0.0.1:relay-port" + `path` (which starts with "/" when given).
  std::string url(const std::string& path = std::string()) const { return server_.url(path); }
  std::u16string iri(const std::string& path = std::string()) const;

  /// Replaces the disturbance; nullptr passes every request on.
  void setDisturbance(Disturbance disturb);
  /// Every request received so far, in the order they were read.
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  /// "METHOD target" of every request from `from` on, a line each, for messages.
  std::string summary(std::size_t from = 0) const;
  /// Starts a new count: methods() and Turn::ofMethod take in only the
  /// requests that arrive after it (requests() still holds them all).
  void mark();
  /// The methods of the requests that arrived since the last mark(), in order.
  std::vector<std::string> methods() const;

private:
  HttpReply relay(const HttpRequest& request);
  std::optional<HttpReply> forward(const HttpRequest& request) const;

  int serverPort_;
  Origin origin_;
  mutable std::mutex mutex_;
  Disturbance disturb_;
  std::vector<std::string> arrived_; // the method of every request, as it arrived
  std::size_t mark_ = 0;             // where methods() starts in arrived_
  CannedHttpServer server_;          // last: its threads call relay() until it is gone
};

} // namespace opcfs_test
