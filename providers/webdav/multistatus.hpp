// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: a streaming reader of WebDAV 207 Multi-Status replies (the
// providers' XML reader), keeping of each response what the provider asks
// for.

#include "common/xml_reader.hpp"
#include "webdav/http.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvan::storage::webdav {

/// The library's namespace for the dead properties it keeps.
inline constexpr const char* kOwnNamespace = "urn:opcfs:storage:webdav";

struct ResourceState {
  std::string href;
  long status = 0;       // the response's own status; 0 when it has propstats
  long failedStatus = 0; // first status of a propstat that is not 2xx
  bool collection = false;
  std::optional<std::uint64_t> contentLength;
  std::optional<std::string> lastModified; // the server's, RFC 1123
  std::optional<std::string> etag;
  std::optional<std::string> ownTime; // dead properties of kOwnNamespace
  std::optional<std::string> ownWritable;
};

class MultiStatusReader final : public BodySink {
public:
  /// Elements nest at most `maxDepth` deep.
  explicit MultiStatusReader(std::size_t maxDepth);
  ~MultiStatusReader() override;
  MultiStatusReader(const MultiStatusReader&) = delete;
  MultiStatusReader& operator=(const MultiStatusReader&) = delete;

  bool write(const char* data, std::size_t size) override;
  /// Ends the document; false when it was not well-formed multistatus XML.
  bool finish();
  const std::vector<ResourceState>& responses() const noexcept { return responses_; }
  /// Why the document was not read (None while it is being read).
  xml::Failure failure() const noexcept;
  const char* whyRefused() const noexcept override;

  struct State;

private:
  std::unique_ptr<State> state_;
  std::vector<ResourceState>& responses_;
  std::unique_ptr<xml::Reader> reader_;
};

/// The numeric code of a "HTTP/1.1 404 Not Found" status line; 0 when none.
long statusOfLine(const std::string& line) noexcept;

} // namespace zorvan::storage::webdav
