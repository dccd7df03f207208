// SPDX-License-Identifier: Apache-2.0
// S3 replies through expat, namespaces dropped: the provider matches on
// local names only, as S3 and its compatible servers differ in namespace
// declarations.

#include "s3/xml.hpp"

#include <expat.h>

#include <memory>

namespace zorvan::storage::s3 {

namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

struct State {
  XmlFields* fields = nullptr;
  std::vector<std::string> stack; // open elements' local names
  std::vector<std::string> texts; // their character data so far
};

std::string localName(const char* name) {
  // With namespace processing expat joins URI and name by '\x01'.
  const char* sep = name;
  for (const char* p = name; *p; ++p)
    if (*p == '\x01') sep = p + 1;
  return sep;
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<State*>(user);
  s->stack.push_back(localName(name));
  s->texts.emplace_back();
}

void XMLCALL onEnd(void* user, const XML_Char*) {
  auto* s = static_cast<State*>(user);
  std::string path;
  for (const std::string& part : s->stack) {
    if (!path.empty()) path += '/';
    path += part;
  }
  s->fields->push_back(XmlField{std::move(path), std::move(s->texts.back())});
  s->stack.pop_back();
  s->texts.pop_back();
}

void XMLCALL onText(void* user, const XML_Char* text, int len) {
  auto* s = static_cast<State*>(user);
  if (!s->texts.empty()) s->texts.back().append(text, static_cast<std::size_t>(len));
}

} // namespace

bool parseXml(const std::string& document, XmlFields& fields) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", '\x01'));
  if (!parser) return false;
  State state;
  state.fields = &fields;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &onStart, &onEnd);
  XML_SetCharacterDataHandler(parser.get(), &onText);
  return XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), 1) ==
         XML_STATUS_OK;
}

} // namespace zorvan::storage::s3
