// SPDX-License-Identifier: Apache-2.0
// S3 requests over the providers' HTTP engine, signed with libcurl's own
// AWS Signature Version 4.

#include "s3/http.hpp"
#include "s3/xml.hpp"

#include "common/secrets.hpp"

#include <cctype>
#include <stdexcept>

namespace zorvan::storage::s3 {

namespace {

// The endpoint without a final "/"; std::invalid_argument for one that is
// not http or https.
std::string checkedEndpoint(std::string endpoint) {
  const std::string scheme = text::lowerAscii(endpoint.substr(0, endpoint.find("://")));
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("The S3 endpoint must be an http or https URL");
  while (!endpoint.empty() && endpoint.back() == '/')
    endpoint.pop_back();
  return endpoint;
}

} // namespace

Connections::Signer::Signer(const provider::S3Settings& settings)
    : settings_(settings),
      sigv4_("aws:amz:" + (settings.region.empty() ? std::string("us-east-1") : settings.region) +
             ":s3") {}

http::Credentials Connections::Signer::credentialsFor(const http::Request&) const {
  http::Credentials c;
  c.method = http::Credentials::Method::AwsSigV4;
  c.username = settings_.accessKey.c_str();
  c.password = settings_.secretKey.c_str();
  c.awsSigV4 = sigv4_.c_str();
  c.caFile = settings_.caFile.c_str();
  return c;
}

// A refused endpoint still wipes the copied key: wiper_ is made by then.
Connections::Connections(const provider::S3Settings& settings)
    : settings_(settings), signer_(settings_),
      engine_(settings_, settings_, std::string(), signer_, "S3") {
  settings_.endpoint = checkedEndpoint(settings_.endpoint);
}

Connections::~Connections() = default;

Connections::KeyWiper::~KeyWiper() {
  secrets::wipe(key);
}

http::Request Connections::toHttp(const Request& request) const {
  http::Request r;
  r.method = request.method;
  r.url = settings_.endpoint + request.path;
  if (!request.query.empty()) r.url += "?" + request.query;
  // libcurl signs the payload hash header but does not make it; the body
  // travels unsigned (TLS protects it where it matters).
  r.headers.reserve(request.headers.size() + 2);
  r.headers.emplace_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  // A request that starts an upload may give the object's own type.
  if (r.method == std::string("POST") && !hasHeader(request.headers, "content-type"))
    r.headers.emplace_back("Content-Type: application/xml");
  r.headers.insert(r.headers.end(), request.headers.begin(), request.headers.end());
  r.body = request.body;
  r.bodySize = request.bodySize;
  r.sink = request.sink;
  r.maxSinkBytes = request.maxSinkBytes;
  r.collectBody = true;
  return r;
}

Response Connections::perform(const Request& request) {
  return engine_.perform(toHttp(request));
}

Parallel::Parallel(Connections& connections)
    : connections_(connections), parallel_(connections.engine_) {}

void Parallel::start(const Request& request, std::size_t tag) {
  parallel_.start(connections_.toHttp(request), tag);
}

bool hasHeader(const std::vector<std::string>& headers, const std::string& lowerName) {
  for (const std::string& header : headers) {
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos && text::lowerAscii(header.substr(0, colon)) == lowerName)
      return true;
  }
  return false;
}

std::string errorCodeOfReply(const Response& reply) {
  return errorCodeOfReply(reply.body, reply.maxXmlDepth);
}

std::string errorCodeOfReply(const std::string& body, std::size_t maxDepth) {
  if (body.empty()) return std::string();
  XmlFields fields;
  if (!parseXml(body, maxDepth, fields)) return std::string();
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
  // The server's own name goes first because it says more than the status: a 409 with
  // BucketNotEmpty is DirectoryNotEmpty, while a bare 409 is AlreadyExists.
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
  const std::string s3Code = errorCodeOfReply(response);
  curl::throwFailure(response, method, location, code, vfs::IOError,
                     errorCodeOf(response.status, s3Code), s3Code);
}

} // namespace zorvan::storage::s3
