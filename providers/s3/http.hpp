// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: S3 requests (a path and query below the endpoint) over the
// providers' HTTP engine, signed with SigV4, and the mapping of HTTP, S3
// and transport failures onto storage error codes.

#include <zorvan/storage/s3.hpp>
#include <zorvan/storage/vfs.hpp>

#include "common/http_engine.hpp"
#include "common/text_forms.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::storage::s3 {

using curl::BodySink;

struct Request {
  const char* method = "GET";
  /// Escaped path below the endpoint ("/bucket/key"), as it is signed.
  std::string path;
  /// Canonical query: sorted, escaped, "name=" for bare names; may be empty.
  std::string query;
  std::vector<std::string> headers;
  /// A request body in memory, sent for PUT and POST (may be empty).
  const char* body = nullptr;
  std::size_t bodySize = 0;
  /// Gets the body of a 2xx response; without one it is collected in
  /// Response::body (small replies: XML).
  BodySink* sink = nullptr;
  /// Not 0: the most bytes the sink's body may have (a ranged GET: what was
  /// asked for); any other body is bounded by maxReplyBytes.
  std::uint64_t maxSinkBytes = 0;
};

/// How a request ended; the body is collected when no sink took it (error
/// replies among them), up to maxReplyBytes.
using Response = http::Response;

class Connections {
public:
  explicit Connections(const provider::S3Settings& settings);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// Runs one request. Transport failures come back in the response, not as
  /// exceptions; std::bad_alloc when libcurl is out of memory.
  Response perform(const Request& request);

private:
  friend class Parallel;
  /// Signs every request with the settings' keys (SigV4) and trusts their
  /// certificates.
  class Signer final : public http::Authoriser {
  public:
    explicit Signer(const provider::S3Settings& settings);
    http::Credentials credentialsFor(const http::Request& request) const override;

  private:
    const provider::S3Settings& settings_;
    std::string sigv4_;
  };

  /// The engine's form of `request`.
  http::Request toHttp(const Request& request) const;

  /// Wipes the secret key when it goes: after the engine (whose handles
  /// hold libcurl's copies), and also when a later member's construction
  /// throws.
  struct KeyWiper {
    std::string& key;
    ~KeyWiper();
  };

  provider::S3Settings settings_;
  KeyWiper wiper_{settings_.secretKey};
  Signer signer_;
  http::Engine engine_;
};

/// Requests that run side by side on connections of their own, driven by
/// the calling thread (no thread is started). Not thread-safe.
class Parallel {
public:
  explicit Parallel(Connections& connections);
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  /// Starts `request`, whose body must live until its response has been
  /// taken by waitOne or this object is gone.
  void start(const Request& request, std::size_t tag);
  /// Lets the running requests progress without waiting.
  void poll() { parallel_.poll(); }
  /// Waits until one running request ends: its tag and response.
  std::pair<std::size_t, Response> waitOne() { return parallel_.waitOne(); }
  std::size_t running() const noexcept { return parallel_.running(); }

private:
  Connections& connections_;
  http::Parallel parallel_;
};

/// True when `headers` ("Name: value" lines) hold the header `lowerName`.
bool hasHeader(const std::vector<std::string>& headers, const std::string& lowerName);

/// An entity tag without its quotes (and weak mark).
using text::unquotedEtag;

/// The S3 error code ("NoSuchKey") of an error reply, or "".
std::string errorCodeOfReply(const Response& reply);
/// The same of a body read with elements at most `maxDepth` deep.
std::string errorCodeOfReply(const std::string& body,
                             std::size_t maxDepth = provider::ReplyLimits().maxXmlDepth);

/// The storage error code of a failed reply: the S3 code where it says
/// more, then the shared meanings of the status with S3's own for 409, 412,
/// 413 and 503.
vfs::ErrorCode errorCodeOf(long status, const std::string& s3Code) noexcept;

/// Throws the storage exception for a failed response: the default text of
/// the code, the method and the status, S3
/// code or transport error; never the URL or any credential. `code`
/// replaces the code that the reply gives when set.
[[noreturn]] void throwFailure(const Response& response, const char* method,
                               const vfs::AbsoluteIRI& location, int code = -1);

} // namespace zorvan::storage::s3
