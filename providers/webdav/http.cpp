// SPDX-License-Identifier: Apache-2.0
// The WebDAV provider's requests over the providers' HTTP engine, each
// with the credentials and trust of the origin it goes to.

#include "webdav/http.hpp"

#include "common/text_forms.hpp"

#include <stdexcept>

namespace zorvan::storage::webdav {

struct Connections::OriginTrust::Site {
  Origin origin;
  const provider::WebDavOrigin* settings;
};

Connections::OriginTrust::OriginTrust(const provider::WebDavSettings& settings) {
  for (const provider::WebDavOrigin& site : settings.origins) {
    Origin origin;
    if (!parseOrigin(site.origin, false, origin))
      throw std::invalid_argument("WebDAV settings: not an origin (scheme://host[:port])");
    for (const Site& known : sites_) {
      if (known.origin == origin)
        throw std::invalid_argument("WebDAV settings: an origin is named twice");
    }
    sites_.push_back(Site{origin, &site});
  }
}

const provider::WebDavOrigin* Connections::OriginTrust::siteOf(const std::string& url) const {
  Origin origin;
  if (!parseOrigin(url, true, origin)) return nullptr;
  for (const Site& site : sites_) {
    if (site.origin == origin) return site.settings;
  }
  return nullptr;
}

http::Credentials Connections::OriginTrust::credentialsFor(const http::Request& request) const {
  http::Credentials c;
  const provider::WebDavOrigin* site = siteOf(request.url);
  if (!site) return c;
  c.caFile = site->caFile.c_str();
  c.caPath = site->caPath.c_str();
  if (!site->username.empty()) {
    c.method = site->auth == provider::WebDavAuth::Basic ? http::Credentials::Method::Basic
                                                         : http::Credentials::Method::Any;
    c.username = site->username.c_str();
    c.password = site->password.c_str();
  }
  return c;
}

Connections::Connections(const provider::WebDavSettings& settings)
    : settings_(settings), trust_(settings_),
      engine_(settings_, settings_, settings_.proxy, trust_, "WebDAV") {}

bool parseOrigin(const std::string& text, bool pathAllowed, Origin& origin) {
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos) return false;
  origin.scheme = text::lowerAscii(text.substr(0, sep));
  if (origin.scheme != "http" && origin.scheme != "https") return false;
  const std::size_t start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  const std::string rest = text.substr(end);
  if (!pathAllowed && !rest.empty() && rest != "/") return false;
  const std::string hostPort = text.substr(start, end - start);
  if (hostPort.empty() || hostPort.find('@') != std::string::npos) return false;
  // "[v6]:port", "host:port" or a host alone.
  std::size_t colon = std::string::npos;
  if (hostPort[0] == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = hostPort.find(':');
  }
  origin.host = text::lowerAscii(hostPort.substr(0, colon));
  if (origin.host.empty()) return false;
  origin.port = origin.scheme == "https" ? 443 : 80;
  if (colon != std::string::npos && colon + 1 < hostPort.size()) {
    long port = 0;
    for (std::size_t i = colon + 1; i < hostPort.size(); ++i) {
      const char c = hostPort[i];
      if (c < '0' || c > '9' || port > 65535) return false;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return false;
    origin.port = port;
  }
  return true;
}

Connections::~Connections() = default;

Response Connections::perform(const Request& request) {
  http::Request r;
  r.method = request.method;
  r.url = request.url;
  r.headers = request.headers;
  if (request.uploadFd >= 0) {
    r.uploadFd = request.uploadFd;
    r.uploadSize = request.uploadSize;
  } else {
    r.body = request.body.data();
    r.bodySize = request.body.size();
  }
  r.sink = request.sink;
  // A sink takes only the status it is for: 0 would be any 2xx.
  r.sinkStatus = request.sinkStatus != 0 ? request.sinkStatus : -1;
  r.download = request.download;
  return engine_.perform(r).outcome();
}

vfs::ErrorCode errorCodeOfStatus(long status) noexcept {
  switch (status) {
  case 409:
    return vfs::NotFound; // a missing parent collection
  case 412:
    // The only condition sent is COPY's and MOVE's "Overwrite: F" (no
    // If-Match, no lock tokens): the destination exists.
    return vfs::AlreadyExists;
  case 413:
    return vfs::FileTooLarge;
  case 415:
    return vfs::NotSupported;
  case 423:
    return vfs::TryAgain;
  default:
    return curl::errorCodeOfStatus(status);
  }
}

void throwFailure(const Response& response, const char* method, const vfs::AbsoluteIRI& location,
                  int code) {
  curl::throwFailure(response, method, location, code, vfs::TryAgain,
                     errorCodeOfStatus(response.status), std::string());
}

} // namespace zorvan::storage::webdav
