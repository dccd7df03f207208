// SPDX-License-Identifier: Apache-2.0
// libcurl under the WebDAV provider. Every request sets its options afresh
// on a reset handle: nothing of one request (credentials, bodies, headers)
// can leak into the next, while the handle keeps its open connections.

#include "webdav/http.hpp"

#include "common/curl_easy.hpp"
#include "common/secrets.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace zorvan::storage::webdav {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  std::uint64_t uploadPos = 0;
  int localErrno = 0;
  bool decided = false;
  bool accept = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->accept = t->request->sink != nullptr && status == t->request->sinkStatus;
    t->decided = true;
  }
  if (!t->accept || n == 0) return n;
  return curl::deliverBody(*t->request->sink, data, n, t->localErrno);
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::uint64_t left = t->request->uploadSize - t->uploadPos;
  std::size_t want = size * count;
  if (want > left) want = static_cast<std::size_t>(left);
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got =
        ::pread(t->request->uploadFd, buffer, want, static_cast<off_t>(t->uploadPos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      t->localErrno = got < 0 ? errno : EIO; // a spool file that shrank
      return CURL_READFUNC_ABORT;
    }
    t->uploadPos += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  return curl::seekUpload(offset, origin, t->request->uploadSize, t->uploadPos);
}

template <class T> void set(CURL* curl, CURLoption option, T value) {
  curl::setOption(curl, option, value, "WebDAV");
}

} // namespace

struct Connections::Site {
  Origin origin;
  const provider::WebDavOrigin* settings;
};

Connections::Connections(const provider::WebDavSettings& settings) : settings_(settings) {
  struct WipeUnlessMade {
    Connections& self;
    bool made = false;
    ~WipeUnlessMade() {
      if (!made) self.wipeSecrets();
    }
  } guard{*this};
  const bool loopbackProxy = settings_.proxy.empty() || isLoopbackHost(proxyHost(settings_.proxy));
  for (const provider::WebDavOrigin& site : settings_.origins) {
    Origin origin;
    if (!parseOrigin(site.origin, false, origin))
      throw std::invalid_argument("WebDAV settings: not an origin (scheme://host[:port])");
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
  curl::initialiseOnce();
  guard.made = true;
}

void Connections::wipeSecrets() noexcept {
  for (provider::WebDavOrigin& site : settings_.origins)
    secrets::wipe(site.password);
}

const provider::WebDavOrigin* Connections::siteOf(const std::string& url) const {
  Origin origin;
  if (!parseOrigin(url, true, origin)) return nullptr;
  for (const Site& site : sites_) {
    if (site.origin == origin) return site.settings;
  }
  return nullptr;
}

bool parseOrigin(const std::string& text, bool pathAllowed, Origin& origin) {
  const auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos) return false;
  origin.scheme = lower(text.substr(0, sep));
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
  origin.host = lower(hostPort.substr(0, colon));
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

// The handles (with libcurl's copies, which its allocator wipes) go after
// this, with the pool.
Connections::~Connections() {
  wipeSecrets();
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string proxyHost(const std::string& proxy) {
  std::string rest = proxy;
  const std::size_t sep = rest.find("://");
  if (sep != std::string::npos) rest.erase(0, sep + 3);
  rest.erase(std::min(rest.find_first_of("/?#"), rest.size()));
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[')
    host = rest.substr(0, rest.find(']') == std::string::npos ? rest.size() : rest.find(']') + 1);
  else
    host = rest.substr(0, rest.find(':'));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

Response Connections::perform(const Request& request) {
  curl::Easy handle = pool_.acquire();
  struct Return {
    curl::EasyPool& pool;
    curl::Easy& handle;
    ~Return() { pool.release(std::move(handle)); }
  } giveBack{pool_, handle};

  CURL* curl = handle.get();
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.curl = curl;
  transfer.request = &request;

  curl::setRequestBasics(curl, request.url.c_str(), settings_.proxy.c_str(), settings_, "WebDAV");
  // Credentials and trust belong to one origin; a request anywhere else
  // goes without them. libcurl sends no credentials to another host either
  // (no redirects are followed, and unrestricted authentication stays off).
  set(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (const provider::WebDavOrigin* site = siteOf(request.url)) {
    if (!site->caFile.empty()) set(curl, CURLOPT_CAINFO, site->caFile.c_str());
    if (!site->caPath.empty()) set(curl, CURLOPT_CAPATH, site->caPath.c_str());
    if (!site->username.empty()) {
      set(curl, CURLOPT_USERNAME, site->username.c_str());
      set(curl, CURLOPT_PASSWORD, site->password.c_str());
      set(curl, CURLOPT_HTTPAUTH,
          site->auth == provider::WebDavAuth::Basic ? static_cast<long>(CURLAUTH_BASIC)
                                                    : static_cast<long>(CURLAUTH_ANY));
    }
  }

  curl::Slist headers;
  for (const std::string& header : request.headers)
    curl::appendHeader(headers, header);
  if (headers) set(curl, CURLOPT_HTTPHEADER, headers.get());

  const std::string method = request.method;
  if (method == "GET") {
    set(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "PUT") {
    set(curl, CURLOPT_UPLOAD, 1L);
    set(curl, CURLOPT_READFUNCTION, &onUpload);
    set(curl, CURLOPT_READDATA, static_cast<void*>(&transfer));
    set(curl, CURLOPT_SEEKFUNCTION, &onSeek);
    set(curl, CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
    set(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
  } else {
    set(curl, CURLOPT_CUSTOMREQUEST, request.method);
    if (!request.body.empty()) {
      set(curl, CURLOPT_POSTFIELDS, request.body.data());
      set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  set(curl, CURLOPT_WRITEFUNCTION, &onBody);
  set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  Response response;
  curl::recordOutcome(curl, curl_easy_perform(curl), response);
  response.localErrno = transfer.localErrno;
  return response;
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
