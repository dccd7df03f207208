// SPDX-License-Identifier: Apache-2.0
// The WebDAV provider's requests over the providers' HTTP engine, each
// with the credentials and trust of the origin it goes to.

#include "webdav/http.hpp"

#include "common/secrets.hpp"
#include "common/text_forms.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <stdexcept>

namespace zorvan::storage::webdav {

// Sends WebDAV requests through the shared HTTP engine and picks credentials and certificate
// settings by the origin of each URL. The configured origins are parsed and checked once, at
// construction; siteOf later runs request URLs through the same parser, so both sides compare in
// one normal form. The site list points into the settings, which must therefore outlive it
// unmoved. Replies come back from perform as they are, and throwFailure turns a failed one into an
// exception using this provider's reading of the status.
struct Connections::OriginTrust::Site {
  Origin origin;
  const provider::WebDavOrigin* settings;
};

Connections::OriginTrust::OriginTrust(const provider::WebDavSettings& settings) {
  // A request to a loopback host still crosses the network when a remote proxy carries it, so the
  // exemption below needs both to be local. No proxy counts as local.
  const bool loopbackProxy = settings.proxy.empty() || isLoopbackHost(proxyHost(settings.proxy));
  for (const provider::WebDavOrigin& site : settings.origins) {
    Origin origin;
    if (!parseOrigin(site.origin, false, origin))
      throw std::invalid_argument("WebDAV settings: not an origin (scheme://host[:port])");
    // Compared after parsing, so one host written with and without its default port, or in
    // different letter case, counts as named twice.
    for (const Site& known : sites_) {
      if (known.origin == origin)
        throw std::invalid_argument("WebDAV settings: an origin is named twice");
    }
    // Credentials in clear text only where they cannot be read on the way,
    // or where the caller says so.
    if (origin.scheme == "http" && !site.username.empty() && !site.allowPlainHttpCredentials &&
        !(loopbackProxy && isLoopbackHost(origin.host)))
      throw std::invalid_argument("WebDAV settings: credentials for http://" + origin.host + ":" +
                                  std::to_string(origin.port) +
                                  " would cross the network in clear text; use https, or set "
                                  "allowPlainHttpCredentials for this origin");
    sites_.push_back(Site{origin, &site});
  }
}

// Null both for a URL that does not parse and for an origin not in the settings.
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
  // Default credentials, so no configured password goes to an unlisted origin.
  if (!site) return c;
  // The pointers borrow from the settings' strings and hold only while those are unchanged. The
  // certificate paths apply even without a username.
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

// trust_ is built from the member settings_, not from the argument, because its sites keep
// pointers into what they are given.
Connections::Connections(const provider::WebDavSettings& settings)
    : settings_(settings), trust_(settings_),
      engine_(settings_, settings_, settings_.proxy, trust_, "WebDAV") {}

// Fills origin as it goes, so its content counts only when the result is true.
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
  // User information is refused, as it would otherwise be read as part of the host.
  if (hostPort.empty() || hostPort.find('@') != std::string::npos) return false;
  // "[v6]:port", "host:port" or a host alone.
  std::size_t colon = std::string::npos;
  // An IPv6 address contains colons itself, so the port's colon is looked for only behind the
  // closing bracket.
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
  // Brackets stay part of the host, the form isLoopbackHost expects.
  origin.host = text::lowerAscii(hostPort.substr(0, colon));
  if (origin.host.empty()) return false;
  origin.port = origin.scheme == "https" ? 443 : 80;
  // A colon with no digits after it keeps the scheme's default port.
  if (colon != std::string::npos && colon + 1 < hostPort.size()) {
    long port = 0;
    for (std::size_t i = colon + 1; i < hostPort.size(); ++i) {
      const char c = hostPort[i];
      // Testing port before it grows keeps it at 655359 or less, however many digits follow. 99999
      // passes the loop and is refused below; a sixth digit is refused here.
      if (c < '0' || c > '9' || port > 65535) return false;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return false;
    origin.port = port;
  }
  return true;
}

Connections::~Connections() = default;

Connections::PasswordWiper::~PasswordWiper() {
  // Iterates by reference, so the stored passwords themselves are wiped and not copies.
  // Credentials handed out earlier point at these strings.
  for (provider::WebDavOrigin& site : settings.origins)
    secrets::wipe(site.password);
}

// Judges the text alone: no name is looked up, so any name but localhost is not loopback. The host
// must be in lower case, with an IPv6 address in brackets.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // The whole IPv4 block with first byte 127 is loopback; ntohl puts that byte on top, where the
  // shift isolates it.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped IPv4 address fills bytes 12 to 15, so byte 12 is its first.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string proxyHost(const std::string& proxy) {
  std::string rest = proxy;
  const std::size_t sep = rest.find("://");
  if (sep != std::string::npos) rest.erase(0, sep + 3);
  // The path goes before the user information is looked for, so an @ in it is not mistaken for the
  // separator. When nothing is found, min turns npos into the size and erase removes nothing.
  rest.erase(std::min(rest.find_first_of("/?#"), rest.size()));
  // The last @ separates, since a password may contain one. Proxy:3128 left after it yields proxy.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[')
    host = rest.substr(0, rest.find(']') == std::string::npos ? rest.size() : rest.find(']') + 1);
  else
    host = rest.substr(0, rest.find(':'));
  return text::lowerAscii(host);
}

Response Connections::perform(const Request& request) {
  http::Request r;
  r.method = request.method;
  r.url = request.url;
  r.headers = request.headers;
  // One source of content is used: uploadSource first, then a descriptor, else the body, which is
  // borrowed from the request and not copied.
  if (request.uploadSource) {
    r.uploadSource = request.uploadSource;
  } else if (request.uploadFd >= 0) {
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
    // Outside a save (whose pending file reads its own 412s) the only
    // condition sent is COPY's and MOVE's "Overwrite: F": the destination
    // exists.
    return vfs::AlreadyExists;
  case 413:
    return vfs::FileTooLarge;
  case 415:
    return vfs::NotSupported;
  // The resource is locked, which can pass once the lock is released.
  case 423:
    return vfs::TryAgain;
  default:
    return curl::errorCodeOfStatus(status);
  }
}

void throwFailure(const Response& response, const char* method, const vfs::AbsoluteIRI& location,
                  int code) {
  // The status goes through the table above, so a 409 is handed on as NotFound.
  curl::throwFailure(response, method, location, code, vfs::TryAgain,
                     errorCodeOfStatus(response.status), std::string());
}

} // namespace zorvan::storage::webdav
