// SPDX-License-Identifier: Apache-2.0
// S3 replies as the provider reads them (listing pages, error replies, the
// results of copies and uploads): no crash, no undocumented failure, only
// the elements the provider reads come back, and an error code is a name.

#include "s3/http.hpp"
#include "s3/xml.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace s3 = zorvan::storage::s3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  s3::XmlFields fields;
  const bool read = s3::parseXml(body, 64, fields);
  for (const s3::XmlField& f : fields) {
    if (std::find(s3::kReadElements.begin(), s3::kReadElements.end(), f.path) ==
        s3::kReadElements.end())
      std::abort();
    if (f.text.size() > 64 * 1024) std::abort();
  }
  // A reply nested past the bound is never read.
  s3::XmlFields shallow;
  if (s3::parseXml(body, 2, shallow) && !read) std::abort();

  const std::string code = s3::errorCodeOfReply(body);
  if (code.size() > 64) std::abort();
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') std::abort();
  if (!code.empty() && !read) std::abort();
  (void)s3::errorCodeOf(500, code);
  (void)s3::unquotedEtag(body);
  return 0;
}
