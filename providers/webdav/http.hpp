// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: HTTP requests of the WebDAV provider over the providers' HTTP
// engine, with each origin's credentials and trust, and the mapping of HTTP
// and transport failures onto storage error codes.

#include <zorvan/storage/vfs.hpp>
#include <zorvan/storage/webdav.hpp>

#include "common/http_engine.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvan::storage::webdav {

using curl::BodySink;

struct Request {
  const char* method = "GET";
  std::string url;
  std::vector<std::string> headers;
  /// A request body held in memory (XML), sent when not empty.
  std::string body;
  /// Or a body read from this descriptor, from offset 0, `uploadSize` bytes.
  int uploadFd = -1;
  std::uint64_t uploadSize = 0;
  /// Or a body from this source, sent chunked.
  http::BodySource* uploadSource = nullptr;
  /// Gets the body of a response with status `sinkStatus`; other bodies are dropped.
  BodySink* sink = nullptr;
  long sinkStatus = 0;
  /// The body is a file's content: bounded by the size the server
  /// announces (else maxUnannouncedDownloadBytes), not by maxReplyBytes.
  bool download = false;
};

/// The status, or the transport's failure; a reply's body goes to the
/// request's sink.
using Response = curl::Outcome;

class Connections {
public:
  /// std::invalid_argument for settings that the provider refuses (see
  /// WebDavProvider's constructor).
  explicit Connections(const provider::WebDavSettings& settings);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// Runs one request. Transport failures come back in the response, not as
  /// exceptions; std::bad_alloc when libcurl is out of memory.
  Response perform(const Request& request);
  /// The bounds on what replies may hold.
  const provider::ReplyLimits& limits() const noexcept { return settings_; }

private:
  /// Credentials and trust belong to one origin: a request anywhere else
  /// goes without them.
  class OriginTrust final : public http::Authoriser {
  public:
    /// std::invalid_argument for a malformed or repeated origin, and for
    /// credentials that would cross the network in clear text.
    explicit OriginTrust(const provider::WebDavSettings& settings);
    http::Credentials credentialsFor(const http::Request& request) const override;

  private:
    struct Site;
    /// The settings of the origin `url` goes to; nullptr when none is set.
    const provider::WebDavOrigin* siteOf(const std::string& url) const;
    std::vector<Site> sites_;
  };

  /// Wipes the passwords of the settings when it goes: after the engine
  /// (whose handles hold libcurl's copies), and also when a later member's
  /// construction throws.
  struct PasswordWiper {
    provider::WebDavSettings& settings;
    ~PasswordWiper();
  };

  provider::WebDavSettings settings_;
  PasswordWiper wiper_{settings_};
  OriginTrust trust_;
  http::Engine engine_;
};

/// The origin of a URL or an origin setting, "scheme://host[:port]" with
/// nothing after but a path: scheme and host in lower case, the port
/// explicit. False for anything else (user information included).
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin& other) const {
    return port == other.port && scheme == other.scheme && host == other.host;
  }
};
bool parseOrigin(const std::string& text, bool pathAllowed, Origin& origin);

/// Whether `host` (lower case, an IPv6 address in brackets) names this
/// machine without a resolver's say: "localhost", 127.0.0.0/8, [::1] and
/// [::ffff:127.x.y.z].
bool isLoopbackHost(const std::string& host);

/// The host of a proxy setting ("host:port", "scheme://[user@]host[:port]"),
/// in lower case.
std::string proxyHost(const std::string& proxy);

/// The storage error code of an HTTP status that is not a success: the
/// shared meanings, with WebDAV's own for 409, 412, 413, 415 and 423.
vfs::ErrorCode errorCodeOfStatus(long status) noexcept;

/// Throws the storage exception for a failed response: the default text of
/// the code, the method and the status or transport error; never the URL or
/// any credential. `code` replaces the code that the status gives when set.
[[noreturn]] void throwFailure(const Response& response, const char* method,
                               const vfs::AbsoluteIRI& location, int code = -1);

} // namespace zorvan::storage::webdav
