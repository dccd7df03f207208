// SPDX-License-Identifier: Apache-2.0
// UTF-16 <-> file-system bytes, and the lexical path forms.

#include "platform/filesystem/posix.hpp"
#include "platform/i18n/i18n.hpp"

#include <algorithm>

namespace qel::filesystem {

namespace native {

void appendFromFilesystem(std::u16string& out, const char* bytes, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    // Strict UTF-8: no overlong forms, no encoded surrogates, nothing above
    // U+10FFFF. Whatever fails is one escaped byte, so the mapping is lossless.
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const unsigned c = s[i + k];
      const unsigned min = k == 1 ? lo : 0x80;
      const unsigned max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        valid = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!valid) {
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
}

} // namespace native

namespace {

bool hasEscapes(const std::u16string& path) {
  return std::any_of(path.begin(), path.end(),
                     [](char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; });
}

} // namespace

namespace detail {

std::string to_filesystem(const std::u16string& path) {
  // U+0000 would cut the name short at the system call.
  if (path.find(u'\0') != std::u16string::npos) throw FileNameConversionFailure(path);
  std::string out;
  try {
    // The text layer's default encoding is this one: UTF-8, with the escapes
    // U+DC80..U+DCFF turned back into their bytes.
    out = qel::i18n::to_string(path);
  } catch (const qel::i18n::CvtExceptionBase&) {
    throw FileNameConversionFailure(path); // an unpaired surrogate
  }
  // Escapes that together spell valid UTF-8 would name the file that the
  // decoded characters name: refuse them, so that no two paths alias.
  if (hasEscapes(path) && from_filesystem(out) != path) throw FileNameConversionFailure(path);
  return out;
}

std::u16string from_filesystem(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  native::appendFromFilesystem(out, bytes.data(), bytes.size());
  return out;
}

namespace {

// One scan, no allocation: true when normalising would not change the path,
// that is when it has no "//", no "." component and no trailing "/" (a path
// of one unit, "/" or "." among them, is always normal).
bool isNativeForm(const std::u16string& p) {
  const std::size_t n = p.size();
  if (n <= 1) return true;
  const char16_t* s = p.data();
  if (s[n - 1] == u'/' || (s[0] == u'.' && s[1] == u'/')) return false;
  // Every other "." component and every "//" starts at a separator.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (s[i] != u'/') continue;
    const char16_t next = s[i + 1];
    if (next == u'/' || (next == u'.' && (i + 2 == n || s[i + 2] == u'/'))) return false;
  }
  return true;
}

bool onlySeparators(const std::u16string& p) {
  return !p.empty() && p.find_first_not_of(u'/') == std::u16string::npos;
}

} // namespace

std::u16string make_native_form(const std::u16string& path, bool /*flag*/) {
  if (isNativeForm(path)) return path;
  const std::size_t n = path.size();
  std::u16string out;
  out.reserve(n);
  if (path[0] == u'/') out.push_back(u'/');
  bool dropped = false;
  std::size_t i = 0;
  while (i < n) {
    while (i < n && path[i] == u'/')
      ++i;
    const std::size_t start = i;
    while (i < n && path[i] != u'/')
      ++i;
    const std::size_t len = i - start;
    if (len == 0) break;
    if (len == 1 && path[start] == u'.') {
      dropped = true;
      continue;
    }
    if (!out.empty() && out.back() != u'/') out.push_back(u'/');
    out.append(path, start, len);
  }
  if (out.empty() && dropped) out.assign(1, u'.');
  return out;
}

std::u16string make_generic_form(const std::u16string& path) {
  // The native separator already is "/".
  return make_native_form(path, true);
}

std::u16string extract_parent_path(const std::u16string& path) {
  const std::size_t pos = path.rfind(u'/');
  if (pos == std::u16string::npos || onlySeparators(path)) return {};
  std::size_t end = pos;
  while (end > 0 && path[end - 1] == u'/')
    --end;
  if (end == 0) return u"/";
  return path.substr(0, end);
}

std::u16string extract_filename(const std::u16string& path) {
  const std::size_t pos = path.rfind(u'/');
  if (pos == std::u16string::npos) return path;
  return path.substr(pos + 1);
}

std::u16string extract_extension(const std::u16string& path) {
  const std::u16string name = extract_filename(path);
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return {};
  return name.substr(dot + 1);
}

void concatenate_pathname(std::u16string& work, const std::u16string& part, bool separate) {
  if (work.empty()) {
    work = part;
    return;
  }
  if (part.empty()) return;
  if (separate && work.back() != u'/' && part.front() != u'/') work.push_back(u'/');
  work += part;
}

bool is_absolute(const std::u16string& path) {
  return !path.empty() && path.front() == u'/';
}

std::string make_access_form(const std::string& path) {
  return path;
}

std::string make_native_access_form_with_cleanup_i18n(const std::u16string& path) {
  if (path.empty()) return {};
  return make_access_form(to_filesystem(make_native_form(path, true)));
}

} // namespace detail

basic_path::basic_path(const std::u16string& path)
    : path_(path.empty() ? std::u16string() : detail::make_native_form(path, true)) {}

} // namespace qel::filesystem
