// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the S3 replies the provider reads are shallow XML documents;
// the elements it reads (kReadElements) are taken with their path of local
// names from the root ("ListBucketResult/Contents/Key") and their text, in
// document order, through the providers' one XML reader. Any other element
// is read past and kept nowhere, so that what a reply costs grows with its
// size alone.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::storage::http {
struct Response;
} // namespace zorvan::storage::http

namespace zorvan::storage::s3 {

struct XmlField {
  std::string_view path; ///< one of kReadElements
  std::string text;      ///< the element's own character data
};
using XmlFields = std::vector<XmlField>;

/// The paths of the elements parseXml returns: every element of an S3 reply
/// that the provider reads. A new one the provider reads is added here.
extern const std::vector<std::string_view> kReadElements;

/// Parses `document` into `fields` (appended, at their end tags), with
/// elements nested at most `maxDepth` deep; false for a document that is
/// not well-formed, has a document type declaration or nests too deep.
bool parseXml(const std::string& document, std::size_t maxDepth, XmlFields& fields);

/// parseXml of a reply's collected body, under the bounds it was received with.
bool parseXml(const http::Response& reply, XmlFields& fields);

} // namespace zorvan::storage::s3
