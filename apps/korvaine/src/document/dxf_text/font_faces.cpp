#include "apps/korvaine/src/document/dxf_text/font_faces.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <stdexcept>

namespace korvaine::document {
namespace {

constexpr FT_Int32 load_flags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

float font_unit(FT_Pos v) { return static_cast<float>(v); }

// FreeType's decomposition into the cached command list (no shift or delta: font units).
struct Recorder {
  static int move_to(const FT_Vector* to, void* user) {
    auto* out = static_cast<std::vector<OutlineCommand>*>(user);
    out->push_back({OutlineCommand::Verb::move_to, 0, {font_unit(to->x), font_unit(to->y)}});
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto* out = static_cast<std::vector<OutlineCommand>*>(user);
    out->push_back({OutlineCommand::Verb::line_to, 0, {font_unit(to->x), font_unit(to->y)}});
    return 0;
  }
  static int conic_to(const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* out = static_cast<std::vector<OutlineCommand>*>(user);
    out->push_back({OutlineCommand::Verb::quad_to, 0, {font_unit(c->x), font_unit(c->y), font_unit(to->x), font_unit(to->y)}});
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* out = static_cast<std::vector<OutlineCommand>*>(user);
    out->push_back({OutlineCommand::Verb::curve_to, 0,
                    {font_unit(c1->x), font_unit(c1->y), font_unit(c2->x), font_unit(c2->y), font_unit(to->x),
                     font_unit(to->y)}});
    return 0;
  }
};

std::int16_t wrap_i16(FT_Pos v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF)); }

}  // namespace

FontFace::FontFace(FT_FaceRec_* face, SharedFontBytes bytes) : face_(face), bytes_(std::move(bytes)) {}

FontFace::~FontFace() { FT_Done_Face(face_); }

std::uint16_t FontFace::units_per_em() const { return face_->units_per_EM; }

std::int16_t FontFace::descender() const { return face_->descender; }

const Glyph& FontFace::load_glyph(std::uint32_t index) {
  auto [it, fresh] = by_index_.try_emplace(index);
  Glyph& glyph = it->second;
  if (!fresh) return glyph;
  if (FT_Load_Glyph(face_, index, load_flags) != 0) return glyph;  // no outline, no advance
  FT_GlyphSlot slot = face_->glyph;
  glyph.advance = static_cast<std::int32_t>(slot->metrics.horiAdvance);
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_contours > 0 && slot->outline.n_points > 0) {
    static const FT_Outline_Funcs funcs = {&Recorder::move_to, &Recorder::line_to, &Recorder::conic_to,
                                           &Recorder::cubic_to, 0, 0};
    if (FT_Outline_Decompose(&slot->outline, &funcs, &glyph.outline) != 0) glyph.outline.clear();
    OutlineCommand* contour = nullptr;
    for (OutlineCommand& c : glyph.outline) {
      if (c.verb == OutlineCommand::Verb::move_to) {
        contour = &c;
        ++glyph.contour_count;
      } else if (contour) {
        ++contour->segment_count;
      }
    }
    FT_BBox box;
    FT_Outline_Get_CBox(&slot->outline, &box);
    glyph.box = std::array<std::int16_t, 4>{wrap_i16(box.xMin), wrap_i16(box.yMin), wrap_i16(box.xMax), wrap_i16(box.yMax)};
  }
  return glyph;
}

const Glyph* FontFace::glyph_for(char32_t character) {
  if (character < 128) {
    if (ascii_known_[character]) return ascii_[character];
  } else if (auto it = by_character_.find(character); it != by_character_.end()) {
    return it->second;
  }
  FT_UInt index = FT_Get_Char_Index(face_, character);
  const Glyph* glyph = index == 0 ? nullptr : &load_glyph(index);
  if (character < 128) {
    ascii_known_[character] = true;
    ascii_[character] = glyph;
  } else {
    by_character_.emplace(character, glyph);
  }
  return glyph;
}

std::optional<std::int16_t> FontFace::side_bearing(char32_t character) {
  FT_UInt index = FT_Get_Char_Index(face_, character);
  if (index == 0) return std::nullopt;
  // The horizontal metrics table gives the bearing as stored; FreeType's slot metrics give the
  // outline's x_min, which differs for fonts whose glyphs do not start at their bearing.
  auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face_, FT_SFNT_HHEA));
  FT_ULong length = 0;
  if (hhea && FT_Load_Sfnt_Table(face_, TTAG_hmtx, 0, nullptr, &length) == 0) {
    std::size_t metrics = hhea->number_Of_HMetrics;
    std::size_t offset = index < metrics ? 4 * std::size_t{index} + 2 : 4 * metrics + 2 * (index - metrics);
    if (offset + 2 <= length) {
      FT_Byte bytes[2];
      FT_ULong two = 2;
      if (FT_Load_Sfnt_Table(face_, TTAG_hmtx, static_cast<FT_Long>(offset), bytes, &two) == 0) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]));
      }
    }
    return std::nullopt;
  }
  if (FT_Load_Glyph(face_, index, load_flags) != 0) return std::nullopt;
  return wrap_i16(face_->glyph->metrics.horiBearingX);
}

FontFaces::FontFaces() {
  if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
}

FontFaces::~FontFaces() {
  faces_.clear();  // the faces before their library
  if (library_) FT_Done_FreeType(library_);
}

FontFace* FontFaces::face(const SharedFontBytes& bytes) {
  if (!bytes) return nullptr;
  auto [it, fresh] = faces_.try_emplace(bytes.get());
  Entry& entry = it->second;
  if (!fresh) return entry.face.get();
  entry.bytes = bytes;
  FT_Face face = nullptr;
  if (library_ && !bytes->empty() &&
      FT_New_Memory_Face(library_, bytes->data(), static_cast<FT_Long>(bytes->size()), 0, &face) == 0) {
    entry.face.reset(new FontFace(face, bytes));
  }
  return entry.face.get();
}

}  // namespace korvaine::document
