// SPDX-License-Identifier: Apache-2.0
// libcurl under the WebDAV provider. Every request sets its options afresh
// on a reset handle: nothing of one request (credentials, bodies, headers)
// can leak into the next, while the handle keeps its open connections.

#include "webdav/http.hpp"

#include "common/curl_easy.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace zorvan::storage::webdav {

namespace {

struct Transfer {
  Transfer(CURL* c, const Request& r, curl::BodyMeter m) : curl(c), request(&r), meter(m) {}
  CURL* curl;
  const Request* request;
  curl::BodyMeter meter;
  std::uint64_t uploadPos = 0;
  int localErrno = 0;
  bool passedBound = false;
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
  // Bodies that are dropped count too: an endless one would hold the
  // request open for ever.
  if (!t->meter.admit(t->curl, n)) {
    t->passedBound = true;
    return 0;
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
  for (const provider::WebDavOrigin& site : settings_.origins) {
    Origin origin;
    if (!parseOrigin(site.origin, false, origin))
      throw std::invalid_argument("WebDAV settings: not an origin (scheme://host[:port])");
    for (const Site& known : sites_) {
      if (known.origin == origin)
        throw std::invalid_argument("WebDAV settings: an origin is named twice");
    }
    sites_.push_back(Site{origin, &site});
  }
  curl::initialiseOnce();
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

Connections::~Connections() = default;

Response Connections::perform(const Request& request) {
  curl::Easy handle = pool_.acquire();
  struct Return {
    curl::EasyPool& pool;
    curl::Easy& handle;
    ~Return() { pool.release(std::move(handle)); }
  } giveBack{pool_, handle};

  CURL* curl = handle.get();
  curl_easy_reset(curl);
  Transfer transfer(curl, request,
                    request.download ? curl::BodyMeter(settings_.maxUnannouncedDownloadBytes, true)
                                     : curl::BodyMeter(settings_.maxReplyBytes, false));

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
  if (transfer.passedBound) response.passedBound = transfer.meter.bound();
  if (response.transport == CURLE_WRITE_ERROR && request.sink)
    response.sinkRefusal = request.sink->whyRefused();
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
