// SPDX-License-Identifier: Apache-2.0
// 207 replies, read as they arrive. Only elements of known names at known
// places are kept; text is bounded, and a document type declaration (which
// a multistatus never needs) stops the parse, so that entity tricks cannot
// reach it.

#include "webdav/multistatus.hpp"

#include <expat.h>

#include <climits>
#include <cstring>

namespace zorvan::storage::webdav {

namespace {

// Builds ResourceState records from expat callbacks, fed in pieces by write() and closed by
// finish(). The callbacks forward to State, where `places` tracks the position in the tree and
// `field` names the element whose text is being collected: start() chooses the field, characters()
// gathers the text, end() stores it. Property values wait in `pending` until their propstat closes
// with a 2xx status, then move to `current`, which joins the list when its response closes. Once
// `failed` is set, the element and text handlers do nothing. Call finish() before relying on the
// records, since a truncated reply shows up there.
constexpr std::size_t kMaxText = std::size_t{64} * 1024;
// XML 1.0 does not allow this character, so it cannot occur in a namespace or a local name and the
// joined name splits in one way.
constexpr char kSeparator = '\x01';

bool is(const char* name, const char* ns, const char* local) {
  const std::size_t n = std::strlen(ns);
  // A match of the first n characters means the name is at least that long, so name[n] is at worst
  // its terminator.
  return std::strncmp(name, ns, n) == 0 && name[n] == kSeparator &&
         std::strcmp(name + n + 1, local) == 0;
}

bool isDav(const char* name, const char* local) {
  return is(name, "DAV:", local);
}
bool isOwn(const char* name, const char* local) {
  return is(name, kOwnNamespace, local);
}

} // namespace

long statusOfLine(const std::string& line) noexcept {
  // "HTTP/x.y NNN reason"
  const std::size_t space = line.find(' ');
  // Three characters must follow the space: "HTTP/1.1 404" has its space at 8 and 12 characters,
  // so it just passes, while "HTTP/1.1 40" gives 0.
  if (space == std::string::npos || space + 4 > line.size()) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

struct MultiStatusReader::State {
  struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
  };
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser;
  std::vector<ResourceState> responses;

  // Where we are: the element names from the root down.
  enum Place { Outside, Multistatus, Response, Propstat, Prop, InProperty, Deeper };
  // One entry per open element, ignored ones included (as Deeper), so that each end() pops what
  // its start() pushed.
  std::vector<Place> places;
  bool sawRoot = false;
  bool failed = false;

  ResourceState current;
  ResourceState pending; // properties of the propstat being read
  long propstatStatus = 0;
  enum Field { None, Href, Status, PropstatStatus, Length, Modified, Etag, OwnTime, OwnWritable };
  Field field = None;
  std::string text;
  bool inResourceType = false;

  Place place() const { return places.empty() ? Outside : places.back(); }

  void fail() {
    // XML_FALSE makes the stop final rather than a pause, so the running XML_Parse returns an
    // error.
    failed = true;
    XML_StopParser(parser.get(), XML_FALSE);
  }

  // expat may still report an element's end after the parser was stopped.
  void start(const char* name) {
    if (failed) return;
    const Place here = place();
    Place next = Deeper;
    // A child element cancels the collection of its parent's text, so a value with markup inside
    // is not stored at all.
    field = None;
    text.clear();
    if (here == Outside) {
      if (!isDav(name, "multistatus") || sawRoot) return fail();
      sawRoot = true;
      next = Multistatus;
    } else if (here == Multistatus && isDav(name, "response")) {
      current = ResourceState();
      next = Response;
    } else if (here == Response) {
      if (isDav(name, "href"))
        field = Href;
      else if (isDav(name, "status"))
        field = Status;
      else if (isDav(name, "propstat")) {
        pending = ResourceState();
        propstatStatus = 0;
        next = Propstat;
      }
    } else if (here == Propstat) {
      if (isDav(name, "prop"))
        next = Prop;
      else if (isDav(name, "status"))
        field = PropstatStatus;
    } else if (here == Prop) {
      next = InProperty;
      if (isDav(name, "resourcetype"))
        inResourceType = true;
      else if (isDav(name, "getcontentlength"))
        field = Length;
      else if (isDav(name, "getlastmodified"))
        field = Modified;
      else if (isDav(name, "getetag"))
        field = Etag;
      else if (isOwn(name, "lastmodified"))
        field = OwnTime;
      else if (isOwn(name, "writable"))
        field = OwnWritable;
    } else if (here == InProperty && inResourceType && isDav(name, "collection")) {
      pending.collection = true;
    }
    places.push_back(next);
  }

  void end() {
    if (failed || places.empty()) return;
    const Place here = place();
    places.pop_back();
    // A field still set here belongs to the element now closing, because any child would have
    // reset it.
    switch (field) {
    case Href:
      current.href = text;
      break;
    case Status:
      current.status = statusOfLine(text);
      break;
    case PropstatStatus:
      propstatStatus = statusOfLine(text);
      break;
    case Length: {
      std::uint64_t value = 0;
      bool digits = !text.empty();
      for (char c : text) {
        // Checked before multiplying: up to 1844674407370955160 any further digit fits, giving at
        // most 18446744073709551609. Larger values are refused, even the last few that would still
        // fit.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // An empty or malformed length leaves the optional unset, so it stays distinct from a size
      // of 0.
      if (digits) pending.contentLength = value;
      break;
    }
    case Modified:
      pending.lastModified = text;
      break;
    case Etag:
      pending.etag = text;
      break;
    case OwnTime:
      pending.ownTime = text;
      break;
    case OwnWritable:
      pending.ownWritable = text;
      break;
    case None:
      break;
    }
    field = None;
    text.clear();
    if (here == InProperty) inResourceType = false;
    if (here == Propstat) {
      // Decided when the propstat closes, as its status may come after its properties.
      if (propstatStatus >= 200 && propstatStatus < 300) {
        current.collection = current.collection || pending.collection;
        // Merged one by one, so that a later propstat lacking a property does not erase it. With
        // an etag under 200 and `writable` under 404, the etag is kept and failedStatus stays 0.
        if (pending.contentLength) current.contentLength = pending.contentLength;
        if (pending.lastModified) current.lastModified = pending.lastModified;
        if (pending.etag) current.etag = pending.etag;
        if (pending.ownTime) current.ownTime = pending.ownTime;
        if (pending.ownWritable) current.ownWritable = pending.ownWritable;
      } else if (current.failedStatus == 0 && propstatStatus != 404) {
        // 404 in a propstat: a property the entry does not have.
        current.failedStatus = propstatStatus == 0 ? 500 : propstatStatus;
      }
    }
    if (here == Response) {
      try {
        responses.push_back(std::move(current));
      } catch (...) {
        fail();
      }
    }
  }

  void characters(const char* data, int len) {
    if (failed || field == None) return;
    // expat may deliver one text in several calls, so the limit applies to the running total:
    // 65536 bytes pass, one more fails the whole parse.
    if (text.size() + static_cast<std::size_t>(len) > kMaxText) return fail();
    text.append(data, static_cast<std::size_t>(len));
  }
};

namespace {

using State = MultiStatusReader::State;

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
  static_cast<State*>(user)->start(name);
}
void XMLCALL onEnd(void* user, const XML_Char*) {
  static_cast<State*>(user)->end();
}
void XMLCALL onText(void* user, const XML_Char* data, int len) {
  static_cast<State*>(user)->characters(data, len);
}
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<State*>(user)->fail();
}

} // namespace

// `responses_` refers to a vector inside the State, so `state_` must be declared before it in the
// class. The State lives on the heap, which keeps the address given to expat valid.
MultiStatusReader::MultiStatusReader()
    : state_(std::make_unique<State>()), responses_(state_->responses) {
  state_->parser.reset(XML_ParserCreateNS(nullptr, kSeparator));
  if (!state_->parser) throw std::bad_alloc();
  XML_Parser p = state_->parser.get();
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, &onStart, &onEnd);
  XML_SetCharacterDataHandler(p, &onText);
  XML_SetStartDoctypeDeclHandler(p, &onDoctype);
}

MultiStatusReader::~MultiStatusReader() = default;

bool MultiStatusReader::write(const char* data, std::size_t size) {
  while (size > 0 && !state_->failed) {
    // XML_Parse takes its length as an int, so larger buffers go in as several chunks.
    const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (XML_Parse(state_->parser.get(), data, chunk, XML_FALSE) != XML_STATUS_OK)
      state_->failed = true;
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return !state_->failed;
}

bool MultiStatusReader::finish() {
  // The empty final call tells expat that the input is over; unclosed elements or an empty
  // document become errors here. A multistatus without any response still succeeds, so callers
  // must expect an empty list.
  if (!state_->failed && XML_Parse(state_->parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK)
    state_->failed = true;
  return !state_->failed && state_->sawRoot;
}

} // namespace zorvan::storage::webdav
