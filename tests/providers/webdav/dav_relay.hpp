// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording, disturbing relay on a loopback port in front of a real
// WebDAV server: every request is recorded and forwarded (its origin in
// Destination and If rewritten to the server's, the server's origin in the
// reply rewritten back), and a test's hook may act before a request is
// forwarded (another client's write) or change what comes back (a reply
// lost after the server did the work, a server gone).

#include "support/canned_http_server.hpp"

#include <curl/curl.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace opcfs_test {

class DavRelay {
public:
  /// What the relay does with one request.
  enum class Action {
    Forward,          ///< forwards it and hands the reply back
    ForwardLoseReply, ///< forwards it, then closes without a reply
    Drop              ///< closes without forwarding (the server is gone)
  };
  /// Called for each request before it is forwarded, with its number
  /// (from 0) among the requests of its method.
  using Hook = std::function<Action(const HttpRequest& request, int ofMethod)>;

  /// Relays to `origin` ("http://127.0.0.1:port").
  explicit DavRelay(std::string origin)
      : origin_(std::move(origin)), server_([this](const HttpRequest& r) { return relay(r); }) {}

  /// "http://127.0.0.1:relay-port/" + rest.
  std::string url(const std::string& rest) const { return server_.url("/" + rest); }
  std::u16string iri(const std::string& rest) const {
    const std::string u = url(rest);
    return std::u16string(u.begin(), u.end());
  }
  void setHook(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  /// The methods of the requests received since the last clear(), in order.
  std::vector<std::string> methods() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return methods_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    methods_.clear();
  }

private:
  static std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to), at += to.size();
    return text;
  }

  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  HttpReply relay(const HttpRequest& r) {
    Action action = Action::Forward;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      int ofMethod = 0;
      for (const std::string& m : methods_)
        ofMethod += m == r.method ? 1 : 0;
      methods_.push_back(r.method);
      Hook hook = hook_;
      lock.unlock();
      if (hook) action = hook(r, ofMethod);
    }
    if (action == Action::Drop) return HttpReply::closeWithoutReply();
    const std::string own = server_.url();
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == "host" || lower == "content-length" || lower == "expect" ||
          lower == "transfer-encoding" || lower == "connection")
        continue;
      headers = curl_slist_append(headers, (name + ": " + replaced(value, own, origin_)).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    std::string body;
    std::vector<std::pair<std::string, std::string>> replyHeaders;
    std::string head;
    curl_easy_setopt(curl, CURLOPT_URL, (origin_ + r.target).c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!r.body.empty() || r.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 502;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (action == Action::ForwardLoseReply || rc != CURLE_OK) return HttpReply::closeWithoutReply();
    // The last head's fields, but for those of the framing.
    HttpHeaders fields;
    std::size_t start = 0;
    for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = head.substr(start, end - start);
      if (line.compare(0, 5, "HTTP/") == 0) fields.clear();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string lower = name;
      for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
          lower == "keep-alive")
        continue;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ')
        ++v;
      fields.emplace_back(name, replaced(line.substr(v), origin_, own));
    }
    return HttpReply::status(static_cast<int>(status), fields, replaced(body, origin_, own));
  }

  std::string origin_;
  mutable std::mutex mutex_;
  Hook hook_;
  std::vector<std::string> methods_;
  CannedHttpServer server_; // last: its threads call relay() until it is gone
};

} // namespace opcfs_test
