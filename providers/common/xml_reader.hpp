// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: the one XML reader of the remote providers' replies (expat),
// with the same rules for every reply: a document type declaration is
// refused (no reply needs one, and entities are how a document grows far
// past its size); elements nest at most `maxDepth` deep; an element's text
// is bounded; and the reader keeps nothing per level itself, so that what
// it costs grows with the reply, not with the square of its depth. The
// bytes a reply may have are bounded where it is received (the HTTP layer).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zorvan::storage::xml {

/// The bounds one reader applies.
struct Limits {
  std::size_t maxDepth = 64;
  std::size_t maxTextBytes = std::size_t{64} * 1024;
};

/// An element's name: its namespace URI ("" for none) and local name.
struct Name {
  std::string_view ns;
  std::string_view local;
  bool is(std::string_view wantedNs, std::string_view wantedLocal) const noexcept {
    return ns == wantedNs && local == wantedLocal;
  }
};

/// What a reply's reader does with its elements, as they arrive.
class Handler {
public:
  virtual ~Handler() = default;
  /// An element starts at `depth` (1 for the root); false refuses the document.
  virtual bool startElement(const Name& name, std::size_t depth) = 0;
  /// It ends; `text` is its character data after its last child element
  /// (for an element without children: all of it). False refuses the document.
  virtual bool endElement(const Name& name, std::size_t depth, const std::string& text) = 0;
};

/// Why a document was not read.
enum class Failure {
  None,
  Malformed,   ///< not well-formed XML, or not complete at finish()
  Doctype,     ///< a document type declaration
  TooDeep,     ///< elements nested past Limits::maxDepth
  TextTooLong, ///< an element's text past Limits::maxTextBytes
  Refused      ///< the handler refused it
};

/// A short English description of `failure`, for messages.
const char* describe(Failure failure) noexcept;

class Reader {
public:
  /// std::bad_alloc when no parser can be made.
  Reader(Handler& handler, const Limits& limits);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// Reads the next `size` bytes; false once the document has failed.
  bool feed(const char* data, std::size_t size);
  /// Ends the document; false when it failed or is incomplete.
  bool finish();
  Failure failure() const noexcept;

  struct State;

private:
  std::unique_ptr<State> state_;
};

/// Reads a whole document held in memory: true when it was read to its end.
bool readDocument(std::string_view document, Handler& handler, const Limits& limits,
                  Failure* failure = nullptr);

} // namespace zorvan::storage::xml
