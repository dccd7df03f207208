// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the S3 replies the provider reads are shallow XML documents;
// each element's text is taken with its path of local names from the root
// ("ListBucketResult/Contents/Key"), in document order.

#include <string>
#include <vector>

namespace zorvan::storage::s3 {

struct XmlField {
  std::string path; ///< local names from the root, joined by "/"
  std::string text; ///< the element's own character data
};
using XmlFields = std::vector<XmlField>;

/// Parses `document` into `fields` (appended, leaf and inner elements at
/// their end tags); false for a document that is not well-formed.
bool parseXml(const std::string& document, XmlFields& fields);

} // namespace zorvan::storage::s3
