// SPDX-License-Identifier: Apache-2.0
// The remote providers' HTTP engine: the method ladder, the transfer
// callbacks, the give-back of handles to the pool, and requests side by
// side on a multi handle.

#include "common/http_engine.hpp"

#include "common/text_forms.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zorvan::storage::http {

struct Engine::Call {
  curl::Easy handle;
  Request request;
  Response response;
  curl::Slist headers;
  std::size_t maxReplyBytes = 0;
  std::uint64_t uploadPos = 0;
  std::size_t headerBytes = 0;
  curl::BodyMeter meter{0, false};
  bool decided = false;
  bool toSink = false;
};

namespace {

using Call = Engine::Call;

std::string trimmed(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t'))
    ++b;
  while (e > b &&
         (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n'))
    --e;
  return text.substr(b, e - b);
}

// No exception may cross libcurl: each callback answers with its failure value.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Call*>(user);
  const std::size_t n = size * count;
  // The head counts against the same bound as a body held in memory.
  c->headerBytes += n;
  if (c->headerBytes > c->maxReplyBytes) {
    c->response.passedBound = c->maxReplyBytes;
    return 0;
  }
  try {
    const std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
      c->response.headers.clear(); // a 100 Continue before the real reply
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      c->response.headers[text::lowerAscii(line.substr(0, colon))] =
          trimmed(line.substr(colon + 1));
  } catch (...) {
    return 0;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Call*>(user);
  const std::size_t n = size * count;
  const Request& r = c->request;
  if (!c->decided) {
    long status = 0;
    curl_easy_getinfo(c->handle.get(), CURLINFO_RESPONSE_CODE, &status);
    c->toSink = r.sink != nullptr &&
                (r.sinkStatus != 0 ? status == r.sinkStatus : status >= 200 && status < 300);
    if (c->toSink && r.maxSinkBytes != 0)
      c->meter = curl::BodyMeter(r.maxSinkBytes, r.download);
    else
      c->meter = curl::BodyMeter(c->maxReplyBytes, false);
    c->decided = true;
  }
  // Bodies that are dropped count too: an endless one would hold the
  // request open for ever.
  if (!c->meter.admit(c->handle.get(), n)) {
    c->response.passedBound = c->meter.bound();
    return 0;
  }
  if (n == 0) return n;
  if (c->toSink) return curl::deliverBody(*r.sink, data, n, c->response.localErrno);
  if (!r.collectBody) return n;
  try {
    c->response.body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Call*>(user);
  const Request& r = c->request;
  if (r.uploadSource) {
    const std::size_t got = r.uploadSource->read(buffer, size * count);
    return got == BodySource::kAbort ? CURL_READFUNC_ABORT : got;
  }
  const std::uint64_t total = r.uploadFd >= 0 ? r.uploadSize : r.bodySize;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, total - c->uploadPos));
  if (want == 0) return 0;
  if (r.uploadFd < 0) {
    std::memcpy(buffer, r.body + c->uploadPos, want);
    c->uploadPos += want;
    return want;
  }
  for (;;) {
    const ssize_t got = ::pread(r.uploadFd, buffer, want, static_cast<off_t>(c->uploadPos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      c->response.localErrno = got < 0 ? errno : EIO; // a spool file that shrank
      return CURL_READFUNC_ABORT;
    }
    c->uploadPos += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* c = static_cast<Call*>(user);
  const Request& r = c->request;
  return curl::seekUpload(offset, origin, r.uploadFd >= 0 ? r.uploadSize : r.bodySize,
                          c->uploadPos);
}

// What a request of `method` may change on the server: anything but the
// methods that only read.
bool changesStore(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "PROPFIND";
}

} // namespace

std::string Response::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Engine::Engine(const provider::RequestTimeouts& timeouts, const provider::ReplyLimits& limits,
               std::string proxy, const Authoriser& authoriser, const char* what)
    : timeouts_(timeouts), limits_(limits), proxy_(std::move(proxy)), authoriser_(authoriser),
      what_(what) {
  curl::initialiseOnce();
}

Engine::~Engine() = default;

// Every option of one request, set afresh on the call's reset handle.
void Engine::setUp(Call& call) {
  CURL* curl = call.handle.get();
  const Request& r = call.request;
  curl_easy_reset(curl);
  const auto set = [curl, this](CURLoption option, auto value) {
    curl::setOption(curl, option, value, what_);
  };
  call.maxReplyBytes = limits_.maxReplyBytes;
  call.response.maxXmlDepth = limits_.maxXmlDepth;
  // A download's bound where no size is announced rides in maxSinkBytes.
  if (r.download) call.request.maxSinkBytes = limits_.maxUnannouncedDownloadBytes;

  curl::setRequestBasics(curl, r.url.c_str(), proxy_.c_str(), timeouts_, what_);
  // The path goes out as built: libcurl would otherwise resolve "." and
  // ".." segments, and a request would name another resource than the one
  // the provider meant (and signed).
  set(CURLOPT_PATH_AS_IS, 1L);
  // No credentials to any other host than the request's own (no redirects
  // are followed either).
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);

  const Credentials credentials = authoriser_.credentialsFor(r);
  if (credentials.caFile && *credentials.caFile) set(CURLOPT_CAINFO, credentials.caFile);
  if (credentials.caPath && *credentials.caPath) set(CURLOPT_CAPATH, credentials.caPath);
  if (credentials.method != Credentials::Method::None) {
    set(CURLOPT_USERNAME, credentials.username ? credentials.username : "");
    set(CURLOPT_PASSWORD, credentials.password ? credentials.password : "");
  }
  switch (credentials.method) {
  case Credentials::Method::None:
    break;
  case Credentials::Method::Basic:
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    break;
  case Credentials::Method::Any:
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    break;
  case Credentials::Method::AwsSigV4:
    set(CURLOPT_AWS_SIGV4, credentials.awsSigV4 ? credentials.awsSigV4 : "");
    break;
  }

  call.headers.reset();
  for (const std::string& header : r.headers)
    curl::appendHeader(call.headers, header);

  const std::string method = r.method;
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &onUpload);
    set(CURLOPT_READDATA, static_cast<void*>(&call));
    if (r.uploadSource) {
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1)); // chunked
    } else {
      set(CURLOPT_SEEKFUNCTION, &onSeek);
      set(CURLOPT_SEEKDATA, static_cast<void*>(&call));
      set(CURLOPT_INFILESIZE_LARGE,
          static_cast<curl_off_t>(r.uploadFd >= 0 ? r.uploadSize : r.bodySize));
    }
  } else if (method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, r.body ? r.body : "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.bodySize));
  } else {
    set(CURLOPT_CUSTOMREQUEST, r.method);
    if (r.body && r.bodySize > 0) {
      set(CURLOPT_POSTFIELDS, r.body);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.bodySize));
    }
  }
  // libcurl sends a request again, on a new connection, when a reused one
  // dies before the first byte of the reply. The server may have done what
  // the first copy asked (a MOVE, a POST ?uploads): a request that changes
  // the store takes a new connection, on which libcurl never resends, so a
  // lost reply reaches the provider as a failure it can look into.
  if (changesStore(method)) set(CURLOPT_FRESH_CONNECT, 1L);
  if (call.headers) set(CURLOPT_HTTPHEADER, call.headers.get());
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&call));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&call));
}

Response Engine::collect(Call& call, int code) {
  Response response = std::move(call.response);
  call.response = Response();
  curl::recordOutcome(call.handle.get(), static_cast<CURLcode>(code), response);
  if (response.transport == CURLE_WRITE_ERROR && call.request.sink)
    response.sinkRefusal = call.request.sink->whyRefused();
  return response;
}

Response Engine::perform(const Request& request) {
  Call call;
  call.handle = pool_.acquire();
  struct Return {
    curl::EasyPool& pool;
    curl::Easy& handle;
    ~Return() { pool.release(std::move(handle)); }
  } giveBack{pool_, call.handle};
  call.request = request;
  setUp(call);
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
    std::unique_ptr<Engine::Call> call;
  };
  std::vector<Running> running;
};

Parallel::Parallel(Engine& engine) : engine_(engine), multi_(std::make_unique<Multi>()) {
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

void Parallel::start(Request request, std::size_t tag) {
  auto call = std::make_unique<Engine::Call>();
  call->handle = engine_.pool_.acquire();
  call->request = std::move(request);
  engine_.setUp(*call);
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
        Response response = engine_.collect(*finished.call, static_cast<int>(rc));
        engine_.pool_.release(std::move(finished.call->handle));
        return {finished.tag, std::move(response)};
      }
    }
    curl_multi_poll(multi_->multi.get(), nullptr, 0, 1000, nullptr);
  }
}

} // namespace zorvan::storage::http
