// SPDX-License-Identifier: Apache-2.0
// 207 replies, read as they arrive through the providers' XML reader (which
// refuses a document type declaration and bounds depth and text). Only
// elements of known names at known places are kept.

#include "webdav/multistatus.hpp"

#include <climits>

namespace zorvan::storage::webdav {

namespace {

// Matches on namespace and local name together, so the prefix a server picks for its elements
// plays no part.
bool isDav(const xml::Name& name, const char* local) {
  return name.is("DAV:", local);
}
bool isOwn(const xml::Name& name, const char* local) {
  return name.is(kOwnNamespace, local);
}

} // namespace

long statusOfLine(const std::string& line) noexcept {
  // "HTTP/x.y NNN reason"
  const std::size_t space = line.find(' ');
  // Three characters must follow the first space. "HTTP/1.1 404" just fits: the space is at 8 and
  // the size is 12.
  if (space == std::string::npos || space + 4 > line.size()) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Tracks the position in the document as the parser reports elements. A start tag picks the next
// place and the field its text belongs to; the matching end tag stores that text. Properties
// gather in `pending`, move to `current` when their propstat closes, and `current` joins
// `responses` when its response closes.
struct MultiStatusReader::State final : xml::Handler {
  std::vector<ResourceState> responses;

  // Where we are: one place per open element, from the root down.
  enum Place { Outside, Multistatus, Response, Propstat, Prop, InProperty, Deeper };
  // Each accepted start tag pushes one place, even for unknown elements (Deeper), so that each end
  // tag pops its own.
  std::vector<Place> places;
  bool sawRoot = false;

  ResourceState current;
  // Kept apart from `current` because the propstat's status may arrive after its properties, and
  // it decides whether they count.
  ResourceState pending; // properties of the propstat being read
  long propstatStatus = 0;
  enum Field { None, Href, Status, PropstatStatus, Length, Modified, Etag, OwnTime, OwnWritable };
  Field field = None;
  bool inResourceType = false;

  Place place() const { return places.empty() ? Outside : places.back(); }

  bool startElement(const xml::Name& name, std::size_t) override {
    const Place here = place();
    Place next = Deeper;
    // A child element cancels its parent's field, so text around nested markup is not stored as a
    // value.
    field = None;
    if (here == Outside) {
      if (!isDav(name, "multistatus") || sawRoot) return false;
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
      // Unknown properties get this place too; with no field set, their text is dropped.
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
    return true;
  }

  bool endElement(const xml::Name&, std::size_t, const std::string& text) override {
    if (places.empty()) return false;
    const Place here = place();
    places.pop_back();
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
        // The limit is tested before multiplying, so the value cannot wrap. A prefix of
        // 1844674407370955160 may still take any digit, giving at most 18446744073709551609; a
        // larger prefix is rejected.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Empty, non-numeric or too large text leaves the length unset, which reads as no size
      // reported rather than zero.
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
    if (here == InProperty) inResourceType = false;
    if (here == Propstat) {
      // Only a 2xx propstat contributes properties, and a later one overrides values set by an
      // earlier one. Otherwise the first failure other than 404 is kept: 403 followed by 424
      // leaves 403, and a missing or unreadable status counts as 500.
      if (propstatStatus >= 200 && propstatStatus < 300) {
        current.collection = current.collection || pending.collection;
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
    // `current` is left moved-from here; the next response's start tag assigns it afresh before
    // use.
    if (here == Response) responses.push_back(std::move(current));
    return true;
  }
};

// `responses_` refers into the State and the reader is given that same State as its handler, so
// `state_` must be created first and outlive both.
MultiStatusReader::MultiStatusReader(std::size_t maxDepth)
    : state_(std::make_unique<State>()), responses_(state_->responses) {
  xml::Limits limits;
  limits.maxDepth = maxDepth;
  reader_ = std::make_unique<xml::Reader>(*state_, limits);
}

// Defined here, where State is a complete type, as destroying the unique_ptr to it requires.
MultiStatusReader::~MultiStatusReader() = default;

bool MultiStatusReader::write(const char* data, std::size_t size) {
  return reader_->feed(data, size);
}

bool MultiStatusReader::finish() {
  // Call once the whole body has been written; the provider reads `responses()` only after this
  // returns true. A multistatus root without any response still passes.
  return reader_->finish() && state_->sawRoot;
}

xml::Failure MultiStatusReader::failure() const noexcept {
  return reader_->failure();
}

const char* MultiStatusReader::whyRefused() const noexcept {
  const xml::Failure why = reader_->failure();
  return why == xml::Failure::None ? nullptr : xml::describe(why);
}

} // namespace zorvan::storage::webdav
