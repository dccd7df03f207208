// SPDX-License-Identifier: Apache-2.0
// libcurl under the S3 provider, signing with libcurl's own AWS Signature
// Version 4. Every request sets its options afresh on a reset handle, so
// nothing of one request (keys, bodies, headers) leaks into the next, while
// the handle keeps its open connections.

#include "s3/http.hpp"
#include "s3/xml.hpp"

#include "common/curl_easy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zorvan::storage::s3 {

namespace {

constexpr std::size_t kMaxCollectedBody = std::size_t{16} << 20;

using curl::Slist;

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  std::uint64_t uploadPos = 0;
  bool decided = false;
  bool toSink = false;
};

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t'))
    ++b;
  while (e > b &&
         (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n'))
    --e;
  return text.substr(b, e - b);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
      t->response->headers.clear(); // a 100 Continue before the real reply
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      t->response->headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  } catch (...) {
    return 0; // no exception may cross libcurl
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->toSink = t->request->sink != nullptr && status >= 200 && status < 300;
    t->decided = true;
  }
  if (n == 0) return n;
  if (!t->toSink) {
    std::string& body = t->response->body;
    try {
      if (body.size() < kMaxCollectedBody)
        body.append(data, std::min(n, kMaxCollectedBody - body.size()));
    } catch (...) {
      return 0;
    }
    return n;
  }
  return curl::deliverBody(*t->request->sink, data, n, t->response->localErrno);
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto left = static_cast<std::size_t>(t->request->bodySize - t->uploadPos);
  const std::size_t want = std::min(size * count, left);
  if (want > 0) std::memcpy(buffer, t->request->body + t->uploadPos, want);
  t->uploadPos += want;
  return want;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  return curl::seekUpload(offset, origin, t->request->bodySize, t->uploadPos);
}

template <class T> void set(CURL* curl, CURLoption option, T value) {
  curl::setOption(curl, option, value, "S3");
}

} // namespace

std::string Response::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Connections::Connections(const provider::S3Settings& settings) : settings_(settings) {
  curl::initialiseOnce();
  const std::string scheme = lower(settings_.endpoint.substr(0, settings_.endpoint.find("://")));
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("The S3 endpoint must be an http or https URL");
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/')
    settings_.endpoint.pop_back();
  sigv4_ =
      "aws:amz:" + (settings_.region.empty() ? std::string("us-east-1") : settings_.region) + ":s3";
}

Connections::~Connections() = default;

struct Connections::Call {
  curl::Easy handle;
  Transfer transfer;
  Response response;
  Slist headers;
  std::string url;
};

// Every option of one request, set afresh on the call's reset handle.
void Connections::setUp(Call& call, const Request& request) {
  CURL* curl = call.handle.get();
  curl_easy_reset(curl);
  call.transfer = Transfer();
  call.transfer.curl = curl;
  call.transfer.request = &request;
  call.transfer.response = &call.response;

  call.url = settings_.endpoint + request.path;
  if (!request.query.empty()) call.url += "?" + request.query;
  curl::setRequestBasics(curl, call.url.c_str(), "", settings_, "S3");
  if (!settings_.caFile.empty()) set(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
  set(curl, CURLOPT_USERNAME, settings_.accessKey.c_str());
  set(curl, CURLOPT_PASSWORD, settings_.secretKey.c_str());
  set(curl, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  set(curl, CURLOPT_PATH_AS_IS, 1L); // a key's "." and ".." segments are part of it

  Slist& headers = call.headers;
  headers.reset();
  const auto add = [&headers](const std::string& header) { curl::appendHeader(headers, header); };
  // libcurl signs the payload hash header but does not make it; the body
  // travels unsigned (TLS protects it where it matters).
  add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  for (const std::string& header : request.headers)
    add(header);

  const std::string method = request.method;
  if (method == "GET") {
    set(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    set(curl, CURLOPT_UPLOAD, 1L);
    set(curl, CURLOPT_READFUNCTION, &onUpload);
    set(curl, CURLOPT_READDATA, static_cast<void*>(&call.transfer));
    set(curl, CURLOPT_SEEKFUNCTION, &onSeek);
    set(curl, CURLOPT_SEEKDATA, static_cast<void*>(&call.transfer));
    set(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
  } else if (method == "POST") {
    add("Content-Type: application/xml");
    set(curl, CURLOPT_POST, 1L);
    set(curl, CURLOPT_POSTFIELDS, request.body ? request.body : "");
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
  } else {
    set(curl, CURLOPT_CUSTOMREQUEST, request.method);
  }
  set(curl, CURLOPT_HTTPHEADER, headers.get());
  set(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&call.transfer));
  set(curl, CURLOPT_WRITEFUNCTION, &onBody);
  set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&call.transfer));
}

Response Connections::collect(Call& call, int code) {
  Response response = std::move(call.response);
  call.response = Response();
  curl::recordOutcome(call.handle.get(), static_cast<CURLcode>(code), response);
  return response;
}

Response Connections::perform(const Request& request) {
  Call call;
  call.handle = pool_.acquire();
  struct Return {
    curl::EasyPool& pool;
    curl::Easy& handle;
    ~Return() { pool.release(std::move(handle)); }
  } giveBack{pool_, call.handle};
  setUp(call, request);
  return collect(call, static_cast<int>(curl_easy_perform(call.handle.get())));
}

// ---- requests side by side ---------------------------------------------------------

struct Parallel::Multi {
  struct Deleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
  };
  std::unique_ptr<CURLM, Deleter> multi;
  struct Running {
    std::size_t tag;
    std::unique_ptr<Connections::Call> call;
  };
  std::vector<Running> running;
};

Parallel::Parallel(Connections& connections)
    : connections_(connections), multi_(std::make_unique<Multi>()) {
  multi_->multi.reset(curl_multi_init());
  if (!multi_->multi) throw std::bad_alloc();
}

Parallel::~Parallel() {
  // Unfinished requests are cancelled; their handles are not reused.
  for (auto& r : multi_->running)
    curl_multi_remove_handle(multi_->multi.get(), r.call->handle.get());
}

std::size_t Parallel::running() const noexcept {
  return multi_->running.size();
}

void Parallel::start(const Request& request, std::size_t tag) {
  auto call = std::make_unique<Connections::Call>();
  call->handle = connections_.pool_.acquire();
  connections_.setUp(*call, request);
  multi_->running.reserve(multi_->running.size() + 1);
  if (curl_multi_add_handle(multi_->multi.get(), call->handle.get()) != CURLM_OK)
    throw std::bad_alloc();
  multi_->running.push_back(Multi::Running{tag, std::move(call)});
  poll();
}

void Parallel::poll() {
  int still = 0;
  curl_multi_perform(multi_->multi.get(), &still);
}

std::pair<std::size_t, Response> Parallel::waitOne() {
  if (multi_->running.empty()) throw std::logic_error("no request is running");
  for (;;) {
    int still = 0;
    curl_multi_perform(multi_->multi.get(), &still);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_->multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* done = message->easy_handle;
      const CURLcode rc = message->data.result;
      for (auto it = multi_->running.begin(); it != multi_->running.end(); ++it) {
        if (it->call->handle.get() != done) continue;
        curl_multi_remove_handle(multi_->multi.get(), done);
        Multi::Running finished = std::move(*it);
        multi_->running.erase(it);
        Response response = connections_.collect(*finished.call, static_cast<int>(rc));
        connections_.pool_.release(std::move(finished.call->handle));
        return {finished.tag, std::move(response)};
      }
    }
    curl_multi_poll(multi_->multi.get(), nullptr, 0, 1000, nullptr);
  }
}

std::string unquotedEtag(std::string etag) {
  if (etag.compare(0, 2, "W/") == 0) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

std::string errorCodeOfReply(const std::string& body) {
  if (body.empty()) return std::string();
  XmlFields fields;
  if (!parseXml(body, fields)) return std::string();
  for (const XmlField& f : fields) {
    if (f.path != "Error/Code") continue;
    // A name, never free text: it goes into messages.
    if (f.text.empty() || f.text.size() > 64) return std::string();
    for (char c : f.text)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') return std::string();
    return f.text;
  }
  return std::string();
}

vfs::ErrorCode errorCodeOf(long status, const std::string& s3Code) noexcept {
  if (s3Code == "EntityTooLarge" || s3Code == "QuotaExceeded") return vfs::NoSpace;
  if (s3Code == "BucketNotEmpty") return vfs::DirectoryNotEmpty;
  if (s3Code == "SlowDown") return vfs::TryAgain;
  switch (status) {
  case 409:
    return vfs::AlreadyExists;
  case 412:
    return vfs::Changed; // every condition the provider sends guards against a change
  case 413:
    return vfs::NoSpace;
  case 503:
    return vfs::TryAgain;
  default:
    return curl::errorCodeOfStatus(status);
  }
}

void throwFailure(const Response& response, const char* method, const vfs::AbsoluteIRI& location,
                  int code) {
  // A server that is gone or stops answering is an I/O failure, whatever
  // the transport's own reason.
  const std::string s3Code = errorCodeOfReply(response.body);
  curl::throwFailure(response, method, location, code, vfs::IOError,
                     errorCodeOf(response.status, s3Code), s3Code);
}

} // namespace zorvan::storage::s3
