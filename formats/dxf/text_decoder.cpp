/*
 * Turns raw DXF text into UTF-8 and appends it to the caller's string. decode picks the path: pure
 * ASCII is copied, text flagged as UTF-8 is validated, and the rest goes through convert, which
 * keeps one iconv handle between calls and has open replace it when another code page is wanted.
 * Escapes are resolved last, on the UTF-8 form. set_version and set_code_page both write utf8_, so
 * the order of those calls matters.
 */
#include "formats/dxf/text_decoder.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "libs/base/text.h"

namespace korvaine::dxf {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of "\U+XXXX" at `text[at]`, or -1.
long escape_at(std::string_view text, std::size_t at) {
  // The length test comes first, so `at` may also be the end of the text, as when a second
  // surrogate is looked for.
  if (at + 7 > text.size() || text[at] != '\\' || (text[at + 1] != 'U' && text[at + 1] != 'u') ||
      text[at + 2] != '+') {
    return -1;
  }
  long value = 0;
  for (std::size_t i = at + 3; i < at + 7; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return -1;
    // Digits are taken from the left: "00E9" ends as 14 * 16 + 9 = 233.
    value = value * 16 + d;
  }
  return value;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string iconv_code_page(std::string_view name) {
  std::string upper = base::ascii_uppercase(base::trim_ascii(name));
  if (upper.empty()) return {};
  if (upper == "UTF-8" || upper == "UTF8") return "UTF-8";
  for (std::string_view prefix : {"ANSI_", "DOS", "CP"}) {
    // Only digits may follow the prefix, and at least one: "DOS" or "ANSI_X" falls through.
    // Whether iconv knows the number is tested in set_code_page.
    if (upper.starts_with(prefix) && upper.size() > prefix.size()) {
      std::string digits = upper.substr(prefix.size());
      bool all_digits = true;
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      if (all_digits) return "CP" + digits;
    }
  }
  if (upper == "MACINTOSH" || upper == "MAC_ROMAN") return "MACINTOSH";
  if (upper == "BIG5" || upper == "GB2312" || upper == "KSC5601" || upper == "SJIS") return upper;
  return {};
}

TextDecoder::TextDecoder(std::string fallback_code_page) : fallback_(std::move(fallback_code_page)) {}

TextDecoder::~TextDecoder() {
  if (iconv_) iconv_close(static_cast<iconv_t>(iconv_));
}

void TextDecoder::set_version(std::string_view version) {
  // AC1021 and later sort after AC1018 as text: every version name has the same length.
  std::string v = base::ascii_uppercase(base::trim_ascii(version));
  // The flag is assigned, not just raised, so an older version also undoes a UTF-8 code page set
  // earlier.
  utf8_ = v.size() == 6 && v.starts_with("AC") && v >= "AC1021";
}

bool TextDecoder::set_code_page(std::string_view dxf_code_page) {
  std::string name = iconv_code_page(dxf_code_page);
  if (name.empty()) return false;
  if (name == "UTF-8") {
    // Only the version decides UTF-8; a code page of UTF-8 in an older file is trusted too.
    utf8_ = true;
    return true;
  }
  // A trial open tests the name before any member changes. utf8_ is left as it is: while it is
  // set, decode does not use the new code page.
  iconv_t probe = iconv_open("UTF-8", name.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(probe);
  fallback_ = name;
  if (iconv_) {
    iconv_close(static_cast<iconv_t>(iconv_));
    // A null handle makes the next open start afresh, whatever iconv_name_ still holds.
    iconv_ = nullptr;
  }
  return true;
}

bool TextDecoder::open(const std::string& name) {
  if (iconv_ && iconv_name_ == name) return true;
  if (iconv_) iconv_close(static_cast<iconv_t>(iconv_));
  iconv_t handle = iconv_open("UTF-8", name.c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) {
    // The old handle is already closed; keeping it would make the destructor close it twice.
    iconv_ = nullptr;
    return false;
  }
  iconv_ = handle;
  iconv_name_ = name;
  return true;
}

void TextDecoder::convert(std::string_view raw, std::string& out) {
  if (!open(fallback_) && !open("CP1252")) {
    out += base::utf8_lossy(raw);
    return;
  }
  auto handle = static_cast<iconv_t>(iconv_);
  // Returns the reused handle to its initial shift state, so nothing carries over from the
  // previous text.
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  char buffer[1024];
  char* in = const_cast<char*>(raw.data());
  std::size_t in_left = raw.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(handle, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      // The buffer was full: iconv has moved `in` past what it converted, so the loop resumes
      // there.
      if (errno == E2BIG) continue;
      // A byte the code page does not define (or a cut multi-byte sequence): one U+FFFD.
      base::append_utf8(out, U'\uFFFD');
      ++in;
      --in_left;
      iconv(handle, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

bool TextDecoder::decode(std::string_view raw, std::string& out) {
  bool has_escape = raw.find('\\') != std::string_view::npos;
  if (is_ascii(raw)) {
    if (has_escape) {
      decode_unicode_escapes(raw, out);
    } else {
      out.append(raw);
    }
    return true;
  }
  std::string converted;
  std::string_view text = raw;
  if (utf8_) {
    // Fails before anything is appended, so `out` is unchanged.
    if (!base::is_valid_utf8(raw)) return false;
  } else {
    convert(raw, converted);
    text = converted;
  }
  if (has_escape) {
    decode_unicode_escapes(text, out);
  } else {
    out.append(text);
  }
  return true;
}

void decode_unicode_escapes(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    long cp = text[i] == '\\' ? escape_at(text, i) : -1;
    if (cp < 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    i += 7;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      long low = escape_at(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 7;
      }
    }
    base::append_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace korvaine::dxf
