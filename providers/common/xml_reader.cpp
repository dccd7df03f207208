// SPDX-License-Identifier: Apache-2.0
// Replies through expat with namespace processing: a name arrives as
// "namespace\x01local", or as the local name alone outside any namespace.

#include "common/xml_reader.hpp"

#include <expat.h>

#include <climits>
#include <new>

namespace zorvan::storage::xml {

namespace {

// XML 1.0 does not allow U+0001 in a document, so neither a namespace URI nor a local name can
// contain it and the split in nameOf is unambiguous.
constexpr char kSeparator = '\x01';

// Both views point into expat's own string, which lasts only for the callback: a handler that
// keeps a name must copy it.
Name nameOf(const XML_Char* raw) {
  const std::string_view full(raw);
  const std::size_t sep = full.rfind(kSeparator);
  if (sep == std::string_view::npos) return Name{std::string_view(), full};
  return Name{full.substr(0, sep), full.substr(sep + 1)};
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
};

} // namespace

const char* describe(Failure failure) noexcept {
  switch (failure) {
  case Failure::None:
    return "read";
  case Failure::Malformed:
    return "not well-formed XML";
  case Failure::Doctype:
    return "a document type declaration";
  case Failure::TooDeep:
    return "elements nested too deep";
  case Failure::TextTooLong:
    return "an element's text too long";
  case Failure::Refused:
    return "not the expected document";
  }
  // Reached only by a value outside the enumerators; without a default, compilers can warn when a
  // new one is left out above.
  return "unreadable";
}

// Expat holds this object's address as its user data, so it must stay in place while the parser
// lives. The handler is borrowed and must outlive the reader.
struct Reader::State {
  Handler* handler = nullptr;
  Limits limits;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser;
  std::size_t depth = 0;
  std::string text; // of the innermost open element, since its last child
  Failure failure = Failure::None;

  // The first reason wins. Stopping the parser makes XML_Parse return an error, for which feed and
  // finish report Malformed; that must not replace, say, Doctype.
  void fail(Failure why) {
    if (failure != Failure::None) return;
    failure = why;
    XML_StopParser(parser.get(), XML_FALSE);
  }

  // expat may still report events after the parser was stopped.
  void start(const XML_Char* raw) {
    if (failure != Failure::None) return;
    // Tested before counting: with maxDepth 64 the 64th level still opens and the 65th fails.
    if (depth >= limits.maxDepth) return fail(Failure::TooDeep);
    ++depth;
    // Drops what the parent had gathered so far: in <a>x<b>y</b>z</a>, b ends with "y" and a with
    // "z".
    text.clear();
    bool taken = false;
    // An exception must not unwind through expat's C frames, so one thrown by the handler ends
    // here and counts as a refusal.
    try {
      taken = handler->startElement(nameOf(raw), depth);
    } catch (...) {
      taken = false;
    }
    if (!taken) fail(Failure::Refused);
  }

  void end(const XML_Char* raw) {
    if (failure != Failure::None || depth == 0) return;
    bool taken = false;
    try {
      taken = handler->endElement(nameOf(raw), depth, text);
    } catch (...) {
      taken = false;
    }
    // Lowered only after the handler ran, so that it sees the same depth at an element's end as at
    // its start.
    --depth;
    text.clear();
    if (!taken) fail(Failure::Refused);
  }

  // Expat may deliver one run of text in several calls, so the pieces are appended and the limit
  // applies to their sum.
  void characters(const XML_Char* data, int len) {
    if (failure != Failure::None || depth == 0) return;
    if (text.size() + static_cast<std::size_t>(len) > limits.maxTextBytes)
      return fail(Failure::TextTooLong);
    try {
      text.append(data, static_cast<std::size_t>(len));
    } catch (...) {
      fail(Failure::Refused);
    }
  }
};

namespace {

using State = Reader::State;

// Attributes are dropped here; a Handler gets names, depths and text.
void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
  static_cast<State*>(user)->start(name);
}
void XMLCALL onEnd(void* user, const XML_Char* name) {
  static_cast<State*>(user)->end(name);
}
void XMLCALL onText(void* user, const XML_Char* data, int len) {
  static_cast<State*>(user)->characters(data, len);
}
// Expat reports the start of the declaration before it reads the internal subset, so parsing stops
// before an entity can be declared.
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<State*>(user)->fail(Failure::Doctype);
}
// Without a DOCTYPE no entity can be declared; one named anyway is refused
// rather than skipped.
void XMLCALL onSkippedEntity(void* user, const XML_Char*, int) {
  static_cast<State*>(user)->fail(Failure::Malformed);
}

} // namespace

Reader::Reader(Handler& handler, const Limits& limits) : state_(std::make_unique<State>()) {
  state_->handler = &handler;
  state_->limits = limits;
  state_->parser.reset(XML_ParserCreateNS(nullptr, kSeparator));
  if (!state_->parser) throw std::bad_alloc();
  XML_Parser p = state_->parser.get();
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, &onStart, &onEnd);
  XML_SetCharacterDataHandler(p, &onText);
  XML_SetStartDoctypeDeclHandler(p, &onDoctype);
  XML_SetSkippedEntityHandler(p, &onSkippedEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

Reader::~Reader() = default;

bool Reader::feed(const char* data, std::size_t size) {
  while (size > 0 && state_->failure == Failure::None) {
    // XML_Parse takes its length as an int, so a larger buffer goes in pieces of at most INT_MAX
    // bytes.
    const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (XML_Parse(state_->parser.get(), data, chunk, XML_FALSE) != XML_STATUS_OK)
      state_->fail(Failure::Malformed);
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return state_->failure == Failure::None;
}

bool Reader::finish() {
  // The empty final call is where expat notices a document that breaks off, such as one with an
  // element still open. It is left out once the document has failed.
  if (state_->failure == Failure::None &&
      XML_Parse(state_->parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK)
    state_->fail(Failure::Malformed);
  return state_->failure == Failure::None;
}

Failure Reader::failure() const noexcept {
  return state_->failure;
}

bool readDocument(std::string_view document, Handler& handler, const Limits& limits,
                  Failure* failure) {
  Reader reader(handler, limits);
  // The handler may have seen many elements before a failure, so what it gathered is complete only
  // when this is true.
  const bool read = reader.feed(document.data(), document.size()) && reader.finish();
  if (failure) *failure = reader.failure();
  return read;
}

} // namespace zorvan::storage::xml
