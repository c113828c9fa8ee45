#include "apps/korvaine/src/document/svg/svg_import.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "apps/korvaine/src/document/dxf_text/font_faces.h"
#include "apps/korvaine/src/document/dxf_text/glyph_outlines.h"
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "libs/base/files.h"
#include "formats/svg/svg_document.h"

namespace korvaine::document {

namespace {

using geometry2d::ClipList;
using geometry2d::GradientPaint;
using geometry2d::NativeGeometry;

// Hashes the content of clip lists and gradients, so that equal values are found without
// comparing each new one with every earlier one.
struct ContentHash {
  std::size_t value = 0x9E3779B97F4A7C15ull;
  void add(std::uint64_t v) { value = (value ^ v) * 0x100000001B3ull + (value >> 29); }
  void add(double v) { add(std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v)); }
  void add(geometry2d::Point p) {
    add(p.x);
    add(p.y);
  }
  void add(const NativeGeometry& geometry) {
    add(static_cast<std::uint64_t>(geometry.index()));
    std::visit(
        [&](const auto& g) {
          using G = std::decay_t<decltype(g)>;
          if constexpr (std::is_same_v<G, geometry2d::Line>) {
            add(g.start), add(g.end);
          } else if constexpr (std::is_same_v<G, geometry2d::Arc>) {
            add(g.center), add(g.radius), add(g.start_degrees), add(g.sweep_degrees);
          } else if constexpr (std::is_same_v<G, geometry2d::EllipticalArc>) {
            add(g.center), add(g.axis_u), add(g.axis_v), add(g.start_angle), add(g.sweep_angle);
          } else if constexpr (std::is_same_v<G, geometry2d::Polyline>) {
            for (const auto& p : g.points) add(p);
          } else if constexpr (std::is_same_v<G, geometry2d::Spline>) {
            for (const auto& p : g.control_points) add(p);
          } else if constexpr (std::is_same_v<G, geometry2d::GlyphRun>) {
            for (const auto& glyph : g.glyphs) {
              add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(glyph.outline.get())));
              for (double v : {glyph.transform.a, glyph.transform.b, glyph.transform.c, glyph.transform.d,
                               glyph.transform.e, glyph.transform.f}) {
                add(v);
              }
            }
          } else {
            add(g.start);
            add(static_cast<std::uint64_t>(g.segments.size()));
            for (const auto& s : g.segments) {
              add(static_cast<std::uint64_t>(s.index()));
              std::visit([&](const auto& segment) { add(segment.end); }, s);
            }
          }
        },
        geometry);
  }
};

std::size_t clip_hash(const std::vector<geometry2d::SvgClipPath>& clips) {
  ContentHash h;
  h.add(static_cast<std::uint64_t>(clips.size()));
  for (const auto& clip : clips) {
    h.add(static_cast<std::uint64_t>(clip.even_odd));
    h.add(static_cast<std::uint64_t>(clip.geometry.size()));
    for (const auto& g : clip.geometry) h.add(g);
  }
  return h.value;
}

std::size_t gradient_hash(const GradientPaint& g) {
  ContentHash h;
  h.add(static_cast<std::uint64_t>(g.kind));
  for (double v : g.geometry) h.add(v);
  for (double v : {g.transform.a, g.transform.b, g.transform.c, g.transform.d, g.transform.e, g.transform.f}) h.add(v);
  h.add(static_cast<std::uint64_t>(g.spread));
  for (const auto& stop : g.stops) {
    h.add(stop.offset);
    h.add(stop.opacity);
    h.add(static_cast<std::uint64_t>(stop.color[0] | stop.color[1] << 8 | stop.color[2] << 16));
  }
  return h.value;
}

// Values found by content hash: an open-addressed table of shared values with their hashes,
// so that a new value costs no allocation beyond its own.
template <typename T>
class SharedValues {
 public:
  // The kept value equal to `value`, else `make()` kept and returned.
  template <typename Make>
  const std::shared_ptr<const T>& find_or_add(std::size_t hash, const T& value, Make&& make) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.value) {
        slot = {hash, make()};
        ++count_;
        return slot.value;
      }
      if (slot.hash == hash && *slot.value == value) return slot.value;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::shared_ptr<const T> value;
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (!slot.value) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].value) i = (i + 1) & mask;
      slots_[i] = std::move(slot);
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

class Sharing {
 public:
  ClipList clip_list(const ClipList& clips) {
    if (const auto known = by_pointer_.find(clips.get()); known != by_pointer_.end()) return known->second;
    const ClipList& kept = clips_.find_or_add(clip_hash(*clips), *clips, [&] {
      return clips->empty() ? geometry2d::shared_empty_clip_list() : clips;
    });
    return remember(clips, kept);
  }

  std::shared_ptr<const GradientPaint> gradient(GradientPaint gradient) {
    // Linear gradients ignore their fifth value.
    if (gradient.kind == geometry2d::GradientKind::Linear) gradient.geometry[4] = 0.0;
    return gradients_.find_or_add(gradient_hash(gradient), gradient,
                                  [&] { return std::make_shared<const GradientPaint>(std::move(gradient)); });
  }

 private:
  ClipList remember(const ClipList& key, const ClipList& value) {
    keep_.push_back(key);  // keeps the key's address from being reused while it is in the map
    by_pointer_.emplace(key.get(), value);
    return value;
  }
  SharedValues<std::vector<geometry2d::SvgClipPath>> clips_;
  std::unordered_map<const void*, ClipList> by_pointer_;
  std::vector<ClipList> keep_;
  SharedValues<GradientPaint> gradients_;
};

std::optional<geometry2d::Paint> item_paint(svg::SvgResolvedPaint paint, Sharing& sharing) {
  if (auto* color = std::get_if<svg::SvgColor>(&paint)) {
    return geometry2d::SolidPaint{geometry2d::rgba_word(color->red, color->green, color->blue, 255)};
  }
  if (auto* gradient = std::get_if<GradientPaint>(&paint)) return sharing.gradient(std::move(*gradient));
  return std::nullopt;
}

// The fallback faces of one conversion, found on the first text element. The system's are
// found once per process, and their parsed faces and glyphs are kept by each thread for the
// conversions it runs after, so that a small file with text pays for neither again.
class SvgTextFonts {
 public:
  explicit SvgTextFonts(const FontFolders* folders) : folders_(folders) {}

  // The face for bold or regular text: the chosen fallback, else the other one; null when
  // neither exists or the chosen file does not parse.
  FontFace* face(bool bold) {
    if (!fonts_) {
      if (folders_) {
        own_fonts_ = fallback_fonts(*folders_);
        own_faces_.emplace();
        fonts_ = &*own_fonts_;
        faces_ = &*own_faces_;
      } else {
        thread_local FontFaces system_faces;
        fonts_ = &system_fallback_fonts();
        faces_ = &system_faces;
      }
    }
    const SharedFontBytes& wanted = bold ? fonts_->bold_fallback : fonts_->regular_fallback;
    const SharedFontBytes& other = bold ? fonts_->regular_fallback : fonts_->bold_fallback;
    return faces_->face(wanted ? wanted : other);
  }

 private:
  const FontFolders* folders_;
  const TextFonts* fonts_ = nullptr;
  FontFaces* faces_ = nullptr;
  std::optional<TextFonts> own_fonts_;
  std::optional<FontFaces> own_faces_;
};

// The glyph outlines of `text` as closed paths: glyphs side by side from the origin along the
// x axis, scaled so that one em is the font size; characters without a glyph are skipped.
geometry2d::GeometryList outline_text(FontFace& face, const svg::SvgText& text) {
  geometry2d::GeometryList out;
  out.reserve(contour_count(face, text.content));
  const double scale = text.font_size / std::max<double>(face.units_per_em(), 1.0);
  const geometry2d::Affine placement{text.x_axis.x, text.x_axis.y, text.y_axis.x,
                                     text.y_axis.y, text.origin.x, text.origin.y};
  AffineGlyphPathBuilder sink(AffineGlyphPathMap{placement, scale, 0.0, 0.0}, out);
  double pen = 0.0;
  for_each_character(text.content, [&](char32_t c) {
    const Glyph* glyph = face.glyph_for(c);
    if (!glyph) return;
    sink.map().dx = pen;
    outline_glyph(*glyph, sink);
    pen += scale * glyph->advance;
  });
  return out;
}

// Turns display elements into drawing items as they arrive, while each is still in cache.
class ItemBuilder final : public svg::SvgElementSink {
 public:
  explicit ItemBuilder(const FontFolders* font_folders) : fonts_(font_folders) {}

  void add(svg::SvgDisplayElement&& element) override {
    DrawingItem& item = content_.items.emplace_back();
    if (element.blur || element.inner_glow) {
      item.effects = std::make_shared<const geometry2d::SvgEffects>(geometry2d::SvgEffects{element.blur, element.inner_glow});
    }
    item.name = std::move(element.name);
    item.clip = sharing_.clip_list(element.clip ? element.clip : geometry2d::shared_empty_clip_list());
    item.geometry = std::move(element.geometry);
    if (element.text) {
      if (FontFace* face = fonts_.face(element.text->bold)) item.geometry = outline_text(*face, *element.text);
    }
    item.style.stroke_width = static_cast<float>(element.stroke_width);
    item.style.stroke = item_paint(std::move(element.stroke), sharing_);
    item.style.fill = item_paint(std::move(element.fill), sharing_);
    item.style.stroke_opacity = static_cast<float>(element.stroke_opacity);
    item.style.fill_opacity = static_cast<float>(element.fill_opacity);
    item.style.fill_rule = element.fill_rule == 1 ? geometry2d::FillRule::EvenOdd : geometry2d::FillRule::NonZero;
  }

  void expect(std::size_t count) override { content_.items.reserve(count); }

  // The items with the document's page, unit and trusted flag.
  ImportedContent finish(const svg::SvgDisplayDocument& document) {
    if (document.page_bounds) {
      content_.outcome = ImportOutcome::LoadedWithExtents;
      const auto& b = *document.page_bounds;
      content_.declared_extents = {b.min_x, b.min_y, b.max_x, b.max_y};
    }
    if (document.display_unit) {
      content_.units_label = document.display_unit->name;
      content_.unit_scale = document.display_unit->drawing_units;
    }
    content_.declared_extents_trusted = document.has_view_box;
    return std::move(content_);
  }

 private:
  ImportedContent content_;
  Sharing sharing_;
  SvgTextFonts fonts_;
};

ImportedContent finish(svg::SvgImportResult result, ItemBuilder& builder) {
  if (auto* error = std::get_if<svg::SvgIoError>(&result)) return ImportedContent::failure(svg::display_text(*error));
  return builder.finish(std::get<svg::SvgDisplayDocument>(result));
}

}  // namespace

ImportedContent svg_to_drawing(svg::SvgDisplayDocument document) { return svg_to_drawing(std::move(document), nullptr); }

ImportedContent svg_to_drawing(svg::SvgDisplayDocument document, const FontFolders* font_folders) {
  ItemBuilder builder(font_folders);
  builder.expect(document.elements.size());
  // Each element is dropped as soon as it is converted, while its memory is still in cache.
  for (; !document.elements.empty(); document.elements.pop_front()) builder.add(std::move(document.elements.front()));
  return builder.finish(document);
}

ImportedContent load_svg_file(const std::filesystem::path& path) {
  if (auto size = base::regular_file_size(path); size && *size > svg::max_svg_file_bytes) {
    return ImportedContent::failure("SVG file is too large (maximum size is 128 MiB)");
  }
  // The items are made while the document is walked.
  ItemBuilder builder(nullptr);
  return finish(svg::import_display_document({}, path, builder), builder);
}

base::Result<std::vector<std::uint8_t>> inflate_svgz(
    const std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>& read, std::uint64_t compressed_size) {
  auto failure = [](std::string_view message) {
    return base::prefix_error("could not decompress SVGZ file: ", message);
  };
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return failure(stream.msg ? stream.msg : "out of memory");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};
  std::vector<std::uint8_t> out;
  if (compressed_size > 0) out.reserve(std::min<std::uint64_t>(compressed_size * 4, 8'388'608));
  std::uint8_t input[8192];
  std::uint8_t output[65536];
  std::uint64_t consumed_total = 0;
  bool finished = false;
  while (!finished) {
    auto got = read(input);
    if (!got) return failure(got.error());
    consumed_total += *got;
    if (consumed_total > max_svgz_compressed_bytes + 1) {
      return base::make_error("SVGZ file is too large (maximum compressed size is 64 MiB)");
    }
    if (*got == 0) return failure("unexpected end of compressed data");
    stream.next_in = input;
    stream.avail_in = static_cast<uInt>(*got);
    while (stream.avail_in > 0 && !finished) {
      stream.next_out = output;
      stream.avail_out = sizeof output;
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return failure(stream.msg ? stream.msg : zError(status));
      }
      const std::size_t produced = sizeof output - stream.avail_out;
      if (out.size() + produced > max_svgz_expanded_bytes) {
        return base::make_error("SVGZ expands beyond the 134217728-byte safety limit");
      }
      out.insert(out.end(), output, output + produced);
      if (status == Z_STREAM_END) finished = true;
      if (status == Z_BUF_ERROR && produced == 0) break;
    }
  }
  return out;
}

ImportedContent load_svgz_file(const std::filesystem::path& path) {
  base::RegularFile::Failure failure;
  auto file = base::RegularFile::open(path, max_svgz_compressed_bytes, failure);
  if (!file) {
    if (failure.step == base::RegularFile::Failure::Step::too_large) {
      return ImportedContent::failure("SVGZ file is too large (maximum compressed size is 64 MiB)");
    }
    if (failure.error_number != 0) return ImportedContent::failure(failure.text());
    return ImportedContent::failure(file.error());
  }
  std::uint64_t offset = 0;
  auto bytes = inflate_svgz(
      [&](std::span<std::uint8_t> buffer) -> base::Result<std::size_t> {
        auto got = file->read_at(offset, buffer);
        if (got) offset += *got;
        return got;
      },
      file->size());
  if (!bytes) return ImportedContent::failure(bytes.error());
  ItemBuilder builder(nullptr);
  return finish(svg::import_display_bytes({}, svg::path_text(path), *bytes, builder), builder);
}

}  // namespace korvaine::document
