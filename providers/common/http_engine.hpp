// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the one HTTP engine of the remote providers, over libcurl easy
// handles kept in a pool so that connections are reused: a request, its
// response, requests side by side (Parallel), and an authorisation hook
// through which a provider says what authorises a request (WebDAV: the
// origin's credentials and trust; S3: SigV4 signing) without touching
// libcurl. Every request sets its options afresh on a reset handle, so
// nothing of one request (credentials, bodies, headers) leaks into the
// next, while the handle keeps its open connections. The URL goes out
// exactly as given: libcurl removes no dot segments (CURLOPT_PATH_AS_IS),
// so a request names exactly the path its provider built. What a reply may
// hold is bounded by the provider's ReplyLimits (see BodyMeter).
//
// A third provider is a protocol of its own over Engine::perform and an
// Authoriser.

#include <zorvan/storage/provider.hpp>

#include "common/curl_easy.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::storage::http {

using curl::BodySink;

/// A request body made while the request runs, of a length not known up
/// front (sent chunked). read() is called from the thread that runs the
/// request and must not throw.
class BodySource {
public:
  virtual ~BodySource() = default;
  /// Up to `size` bytes into `buffer`: how many, 0 at the end of the body,
  /// or kAbort to fail the request.
  virtual std::size_t read(char* buffer, std::size_t size) noexcept = 0;
  static constexpr std::size_t kAbort = static_cast<std::size_t>(-1);
};

/// One request. Its body (`body`, or the descriptor) and sink must live
/// until its response has been returned.
struct Request {
  const char* method = "GET";
  /// The full URL, sent exactly as given.
  std::string url;
  std::vector<std::string> headers;
  /// A body in memory: sent by PUT and POST, and by any other method but
  /// GET, HEAD and DELETE when not empty.
  const char* body = nullptr;
  std::size_t bodySize = 0;
  /// Or a PUT body read from this descriptor, from offset 0, `uploadSize` bytes.
  int uploadFd = -1;
  std::uint64_t uploadSize = 0;
  /// Or a PUT body from this source, sent chunked (it cannot be sent again:
  /// credentials must go with the first request, as Basic's do).
  BodySource* uploadSource = nullptr;
  /// Gets the body of a response with status `sinkStatus` (0: any 2xx).
  BodySink* sink = nullptr;
  long sinkStatus = 0;
  /// The sink's body is a file's content: bounded by the size the server
  /// announces (else maxUnannouncedDownloadBytes), not by maxReplyBytes.
  bool download = false;
  /// Not 0: the most bytes the sink's body may have (what a ranged GET asked for).
  std::uint64_t maxSinkBytes = 0;
  /// A body no sink takes is kept in Response::body; else it is dropped.
  bool collectBody = false;
};

/// How a request ended, with what the reply said.
struct Response : curl::Outcome {
  /// Header fields, names in lower case, the last value of a name kept.
  std::map<std::string, std::string> headers;
  /// The body that no sink took, when the request collects it.
  std::string body;
  /// The nesting bound of XML replies (ReplyLimits::maxXmlDepth).
  std::size_t maxXmlDepth = provider::ReplyLimits().maxXmlDepth;

  /// The header's value, or "" when it is missing.
  std::string header(const std::string& lowerName) const;
  /// How the request ended, without what the reply said.
  const curl::Outcome& outcome() const noexcept { return *this; }
};

/// What authorises one request; the texts must live as long as the
/// Authoriser that gave them (the provider's settings).
struct Credentials {
  enum class Method {
    None,    ///< no credentials
    Basic,   ///< username and password, sent with the request
    Any,     ///< username and password, by the server's choice of method
    AwsSigV4 ///< the request signed with username (key id) and password (secret)
  };
  Method method = Method::None;
  const char* username = nullptr;
  const char* password = nullptr;
  /// "aws:amz:<region>:<service>" for AwsSigV4.
  const char* awsSigV4 = nullptr;
  /// Trusted certificates in place of the system's (a PEM file, a folder).
  const char* caFile = nullptr;
  const char* caPath = nullptr;
};

/// The provider's part in authorising its requests.
class Authoriser {
public:
  virtual ~Authoriser() = default;
  /// What authorises `request`.
  virtual Credentials credentialsFor(const Request& request) const = 0;
};

class Engine {
public:
  /// Requests with `timeouts`, replies bounded by `limits`, through `proxy`
  /// (empty: none, the environment's neither), authorised by `authoriser`
  /// (which must outlive the engine); `what` names the provider in a
  /// refused option.
  Engine(const provider::RequestTimeouts& timeouts, const provider::ReplyLimits& limits,
         std::string proxy, const Authoriser& authoriser, const char* what);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Runs one request. Transport failures come back in the response, not
  /// as exceptions; std::bad_alloc when libcurl is out of memory.
  Response perform(const Request& request);
  const provider::ReplyLimits& limits() const noexcept { return limits_; }

  struct Call;

private:
  friend class Parallel;
  void setUp(Call& call);
  Response collect(Call& call, int code);

  provider::RequestTimeouts timeouts_;
  provider::ReplyLimits limits_;
  std::string proxy_;
  const Authoriser& authoriser_;
  const char* what_;
  curl::EasyPool pool_;
};

/// Requests that run side by side on connections of their own, driven by
/// the calling thread (no thread is started). Not thread-safe.
class Parallel {
public:
  explicit Parallel(Engine& engine);
  /// Cancels what still runs.
  ~Parallel();
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  /// Starts `request` (its body and sink must live until its response has
  /// been taken by waitOne or this object is gone).
  void start(Request request, std::size_t tag);
  /// Lets the running requests progress without waiting.
  void poll();
  /// Waits until one running request ends: its tag and response.
  std::pair<std::size_t, Response> waitOne();
  std::size_t running() const noexcept;

private:
  struct Multi;
  Engine& engine_;
  std::unique_ptr<Multi> multi_;
};

} // namespace zorvan::storage::http
