// SPDX-License-Identifier: Apache-2.0
// S3 replies through the providers' XML reader, namespaces dropped: the
// provider matches on local names only, as S3 and its compatible servers
// differ in namespace declarations.

#include "s3/xml.hpp"
#include "s3/http.hpp"

#include "common/xml_reader.hpp"

namespace zorvan::storage::s3 {

const std::vector<std::string_view> kReadElements = {
    "ListBucketResult/Contents",
    "ListBucketResult/Contents/Key",
    "ListBucketResult/Contents/Size",
    "ListBucketResult/CommonPrefixes/Prefix",
    "ListBucketResult/IsTruncated",
    "ListBucketResult/NextContinuationToken",
    "Error/Code",
    "CopyObjectResult/ETag",
    "CopyPartResult/ETag",
    "InitiateMultipartUploadResult/UploadId",
    "ListMultipartUploadsResult/Upload",
    "ListMultipartUploadsResult/Upload/Key",
    "ListMultipartUploadsResult/Upload/UploadId",
    "ListMultipartUploadsResult/Upload/Initiated",
};

namespace {

// The deepest element the provider reads; below it nothing is matched.
constexpr std::size_t kReadDepth = 3;

// Keeps the local names of the open elements down to kReadDepth only, so
// that a deep document costs no more than a flat one.
class FieldCollector final : public xml::Handler {
public:
  explicit FieldCollector(XmlFields& fields) : fields_(fields) {}

  bool startElement(const xml::Name& name, std::size_t depth) override {
    if (depth <= kReadDepth) open_[depth - 1] = name.local;
    return true;
  }

  bool endElement(const xml::Name&, std::size_t depth, const std::string& text) override {
    if (depth > kReadDepth) return true;
    for (const std::string_view path : kReadElements) {
      if (matches(path, depth)) {
        fields_.push_back(XmlField{path, text});
        break;
      }
    }
    return true;
  }

private:
  // `path` names exactly the open elements 1 to `depth`.
  bool matches(std::string_view path, std::size_t depth) const {
    for (std::size_t i = 0; i < depth; ++i) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (part != open_[i]) return false;
      if (slash == std::string_view::npos) return i + 1 == depth;
      path.remove_prefix(slash + 1);
    }
    return false;
  }

  XmlFields& fields_;
  std::string open_[kReadDepth];
};

} // namespace

bool parseXml(const std::string& document, std::size_t maxDepth, XmlFields& fields) {
  FieldCollector collector(fields);
  xml::Limits limits;
  limits.maxDepth = maxDepth;
  return xml::readDocument(document, collector, limits);
}

bool parseXml(const http::Response& reply, XmlFields& fields) {
  return parseXml(reply.body, reply.maxXmlDepth, fields);
}

} // namespace zorvan::storage::s3
