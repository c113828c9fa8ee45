// MTEXT inline formatting: `parse_mtext` turns one MTEXT (or TEXT) string into paragraphs of
// formatted runs. Backslash codes with arguments ended by ";", brace groups that scope the
// format, and the percent codes %%c, %%d, %%p, %%u and %%%. A column break (\N) starts a new
// paragraph, as columns are not laid out. The parser never fails: malformed percent codes stay
// literal text, and backslash codes it does not read are skipped. Pure function; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::document {

// A run's colour: a colour index (0 by block, 1..255 palette, 256 by layer) or a true colour
// 0xRRGGBB.
struct MtextColor {
  enum class Kind : std::uint8_t { aci, rgb };
  Kind kind = Kind::aci;
  std::uint32_t value = 0;
  bool operator==(const MtextColor&) const = default;
};

// The format in force while parsing.
struct MtextFormat {
  std::string font_family;
  std::optional<MtextColor> color;
  double height = 0.0;  // drawing units
  double width_factor = 1.0;
  bool bold = false;
  bool underline = false;
};

struct MtextRun {
  std::string text;  // UTF-8; the numerator of a stacked run
  std::string font_family;  // of the last \f or \F in force; empty when none
  std::optional<MtextColor> color;
  double height = 0.0;
  double width_factor = 1.0;
  bool bold = false;
  bool underline = false;
  std::optional<std::string> stacked_denominator;  // only for runs made by \S
};

using MtextParagraph = std::vector<MtextRun>;

// Brace groups nest at most this deep: a deeper "{" saves nothing and its "}" restores
// nothing, so that a text of a million braces cannot exhaust memory.
inline constexpr std::size_t mtext_max_saved_formats = 1024;

// The paragraphs of `text` (never empty); trailing empty paragraphs after the first are removed.
// `text` is read as UTF-8 bytes; every code is ASCII, so invalid sequences pass through as text.
std::vector<MtextParagraph> parse_mtext(std::string_view text, double initial_height, double initial_width_factor);

}  // namespace korvaine::document
