// Parsed TrueType faces of one conversion, through FreeType: `FontFaces` owns one FT_Library
// and opens each shared font buffer's first face once, and every `FontFace` caches the
// outlines, advances and boxes of the glyphs it was asked for. Outlines are in font units
// (loaded without scaling, hinting or bitmaps; variable fonts at their default instance).
//
// One `FontFaces` per conversion, or per thread across the conversions it runs, used by one
// thread at a time (several conversions may run at once, each with its own). Faces and glyphs
// live as long as their `FontFaces`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace korvaine::geometry2d {
struct GlyphOutline;
}

namespace korvaine::document {

using FontBytes = std::vector<std::uint8_t>;
// Whole font files, shared and immutable so that a face opened from them can borrow them.
using SharedFontBytes = std::shared_ptr<const FontBytes>;

// One outline step in font units, y up, origin at the pen position on the baseline; the
// points hold x, y pairs (one for move and line, two for quad, three for cubic).
struct OutlineCommand {
  enum class Verb : std::uint8_t { move_to, line_to, quad_to, curve_to };
  Verb verb = Verb::move_to;
  std::uint32_t segment_count = 0;  // move_to: the segments of the contour it starts
  std::array<float, 6> points{};
};

struct Glyph {
  std::vector<OutlineCommand> outline;  // as FreeType decomposes it; every contour starts with move_to
  std::uint32_t contour_count = 0;
  // The outline's control box (x_min, y_min, x_max, y_max), none for a glyph without contours.
  std::optional<std::array<std::int16_t, 4>> box;
  std::int32_t advance = 0;  // horizontal advance, font units
  // The outline as closed paths in font units, shared by the texts that draw the glyph; built
  // at the first request (see shared_outline) and kept by the drawings after the faces go.
  mutable std::shared_ptr<const geometry2d::GlyphOutline> paths;
};

class FontFace {
 public:
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  ~FontFace();

  // The glyph of a Unicode scalar value, or null when the face does not map it.
  const Glyph* glyph_for(char32_t character);
  std::uint16_t units_per_em() const;
  std::int16_t descender() const;  // font units, negative below the baseline
  // The left side bearing of the glyph of `character` from the horizontal metrics; none when
  // the face does not map it.
  std::optional<std::int16_t> side_bearing(char32_t character);

 private:
  friend class FontFaces;
  FontFace(FT_FaceRec_* face, SharedFontBytes bytes);
  const Glyph& load_glyph(std::uint32_t index);

  FT_FaceRec_* face_;
  SharedFontBytes bytes_;  // FreeType reads the buffer for as long as the face is open
  std::array<const Glyph*, 128> ascii_{};  // glyphs of U+0000..U+007F once looked up
  std::array<bool, 128> ascii_known_{};
  std::unordered_map<char32_t, const Glyph*> by_character_;
  std::unordered_map<std::uint32_t, Glyph> by_index_;
};

class FontFaces {
 public:
  FontFaces();
  FontFaces(const FontFaces&) = delete;
  FontFaces& operator=(const FontFaces&) = delete;
  ~FontFaces();

  // The first face of `bytes` (opened at the first request), or null when they do not parse
  // as a font or `bytes` is null.
  FontFace* face(const SharedFontBytes& bytes);

 private:
  FT_LibraryRec_* library_ = nullptr;
  struct Entry {
    SharedFontBytes bytes;  // held so that the address stays this buffer's
    std::unique_ptr<FontFace> face;  // null when the bytes do not parse
  };
  std::unordered_map<const FontBytes*, Entry> faces_;  // by buffer address
};

}  // namespace korvaine::document
