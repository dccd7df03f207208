// SPDX-License-Identifier: Apache-2.0
#pragma once

// Text layer: conversions, character classes, case mapping, the global
// locale and time zones, over ICU and the C library.
//
// Encodings never depend on LANG or LC_*: the default narrow encoding is
// UTF-8. Converters taking `strict`: true makes ill-formed input throw
// CvtExceptionBase; false replaces each ill-formed sequence by one U+FFFD
// (decoding) or by the target encoding's substitution character (encoding
// into an encoding that cannot hold a character). Nothing is dropped.
//
// Conversion failures throw CvtExceptionBase, character operations
// zorvan::ustring::CtypeExceptionBase. what() is a message identifier
// "qel:i18n:<Kind>".
//
// Converter objects are cheap for UTF-8 and ASCII (no ICU converter is
// opened); a converter for another encoding opens one and is not to be
// shared between threads. Everything else may run on any number of threads.

#include <opc/opcfs_export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>

struct UConverter;

namespace qel::i18n {

/// Failure of a conversion; what() names the kind, e.g. "qel:i18n:IllFormedInput".
class OPCFS_EXPORT CvtExceptionBase : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  ~CvtExceptionBase() override;
};

/// Makes the layer ready (ICU data). Cheap after the first call; any thread.
void initialize();

// ---- converters -------------------------------------------------------------

/// ASCII to UTF-16; a byte above 0x7F throws.
class codecvt_ascii_to_ustring {};

/// UTF-16 to ASCII; a code unit above 0x7F throws.
class codecvt_ustring_to_ascii {};

namespace detail {
struct converter_closer {
  void operator()(UConverter* converter) const noexcept;
};
using converter_ptr = std::unique_ptr<UConverter, converter_closer>;

// An encoding chosen by name: UTF-8 (the empty name and every alias of
// UTF-8) is converted directly; any other name opens an ICU converter.
class named_encoding {
public:
  named_encoding(const std::string& encoding, bool strict);

  bool strict() const noexcept { return strict_; }
  // Null for UTF-8.
  UConverter* converter() const noexcept { return converter_.get(); }

private:
  converter_ptr converter_;
  bool strict_;
};
} // namespace detail

/// Narrow text in `encoding` ("" is the default, UTF-8) to UTF-16. An
/// unknown encoding name throws from the constructor.
class codecvt_string_to_ustring : public detail::named_encoding {
public:
  codecvt_string_to_ustring(const std::string& encoding, bool strict);
};

/// UTF-16 to narrow text in `encoding` ("" is the default, UTF-8). An
/// unpaired surrogate is ill-formed.
class codecvt_ustring_to_string : public detail::named_encoding {
public:
  codecvt_ustring_to_string(const std::string& encoding, bool strict);
};

std::u16string to_ustring(const char* text, const codecvt_ascii_to_ustring& cvt);
std::u16string to_ustring(const std::string& text, const codecvt_ascii_to_ustring& cvt);
std::string to_string(const std::u16string& text, const codecvt_ustring_to_ascii& cvt);
std::u16string to_ustring(const std::string& text, const codecvt_string_to_ustring& cvt);
std::string to_string(const std::u16string& text, const codecvt_ustring_to_string& cvt);

/// UTF-16 to the default narrow encoding (UTF-8). An unpaired U+DC80..U+DCFF
/// stands for an undecodable byte 0x80..0xFF of a file name and becomes that
/// byte again; any other unpaired surrogate throws.
std::string to_string(const std::u16string& text);

/// Wide (UTF-32) to UTF-16; a surrogate or a value above 0x10FFFF throws.
std::u16string to_ustring(const std::wstring& text);
/// UTF-16 to wide (UTF-32); an unpaired surrogate throws.
std::wstring to_wstring(const std::u16string& text);

// ---- character classes and case mapping -------------------------------------

/// Character classes, combinable as a mask.
enum ctype_mask : std::uint32_t {
  upper = 1,
  lower = 2,
  alpha = 4,
  digit = 8,
  space = 16,
  punct = 32,
  cntrl = 64,
  blank = 128
};

/// Classification rules: the POSIX-compatible properties of Unicode
/// (Unicode Technical Standard #18, annex C), e.g. space is White_Space.
enum classification_rules { is_posix };

/// Case mappings of the root locale (never the environment's locale).
enum case_transformation { to_lower, to_upper, fold_case };

namespace detail {
/// The first code point in [first, last) of a class in `mask`, or `last`.
/// Iterates by code point; an unpaired surrogate belongs to no class.
const char16_t* scan(const char16_t* first, const char16_t* last, std::uint32_t mask,
                     classification_rules rules);

/// Writes the mapping of `source` into `dest`, at most `capacity` code units,
/// and returns the length the whole result needs (it may differ from
/// `length`). Throws zorvan::ustring::CtypeExceptionBase on failure.
std::size_t transform(char16_t* dest, std::size_t capacity, const char16_t* source,
                      std::size_t length, case_transformation operation);
} // namespace detail

// ---- locale -------------------------------------------------------------------

namespace facet {
/// The layer's global locale: the classic locale (ASCII digits, every standard
/// narrow and wide facet), so that no locale named by the environment can
/// break it.
std::locale get_global_std_locale();
} // namespace facet

// ---- time zones ------------------------------------------------------------------

namespace time_zone {

/// A time zone: "" is the system's local zone (TZ, else /etc/localtime, read
/// through the C library's zone database once, when the first local zone is
/// made; a later change of TZ takes effect after tzset()), "UTC" is UTC. Any other name
/// throws CvtExceptionBase ("qel:i18n:UnknownTimeZone").
class timezone {
public:
  explicit timezone(const std::string& name);
  bool is_utc() const noexcept { return utc_; }

private:
  bool utc_;
};

/// Local time in `zone` to UTC. A wall time that the zone's clocks show
/// twice (a fall-back overlap) or never (a spring-forward gap) is read with
/// the offset in effect before the change: in an overlap this gives the
/// earlier instant, in a gap the time moves forward by the gap's length.
/// Fractions of a second are kept; special values pass unchanged; a result
/// before 1400-01-01 or after 9999-12-31 is not-a-date-time. Throws
/// CvtExceptionBase when the C library cannot convert the time.
boost::posix_time::ptime to_utc(const boost::posix_time::ptime& time, const timezone& zone);
/// UTC to local time in `zone`; fractions kept, special values unchanged, a
/// result outside 1400-01-01 to 9999-12-31 not-a-date-time.
boost::posix_time::ptime from_utc(const boost::posix_time::ptime& time, const timezone& zone);

} // namespace time_zone

} // namespace qel::i18n
