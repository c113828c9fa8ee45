// Decoding of DXF text values to UTF-8. Files of version AC1021 (R2007) and later are UTF-8;
// older files use the Windows code page of $DWGCODEPAGE, converted through iconv. Both forms
// may carry \U+XXXX escapes, which are decoded. One decoder per read; single-thread object.
#pragma once

#include <string>
#include <string_view>

namespace korvaine::dxf {

// The iconv name of a DXF code page ("ANSI_1252" → "CP1252", "DOS850" → "CP850"); empty for
// an empty or unrecognised name.
std::string iconv_code_page(std::string_view dxf_code_page);

class TextDecoder {
 public:
  // Starts with `fallback_code_page` (an iconv name such as "WINDOWS-1252").
  explicit TextDecoder(std::string fallback_code_page);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // Text of this version is UTF-8 from now on (AC1021 and later) or code-page text.
  void set_version(std::string_view acad_version);
  // Switches to the code page a file names; false (decoder unchanged) when iconv does not know it.
  bool set_code_page(std::string_view dxf_code_page);
  bool utf8() const { return utf8_; }

  // Appends the UTF-8 form of `raw` to `out`. False when UTF-8 text is not valid UTF-8.
  bool decode(std::string_view raw, std::string& out);

 private:
  bool open(const std::string& iconv_name);
  void convert(std::string_view raw, std::string& out);

  std::string fallback_;
  void* iconv_ = nullptr;  // iconv_t, opened on first use
  std::string iconv_name_;
  bool utf8_ = false;
};

// Appends `text` with its \U+XXXX escapes replaced by the characters they name.
void decode_unicode_escapes(std::string_view text, std::string& out);

}  // namespace korvaine::dxf
