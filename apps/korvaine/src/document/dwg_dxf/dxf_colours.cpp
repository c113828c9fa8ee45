#include "apps/korvaine/src/document/dwg_dxf/dxf_colours.h"

#include <algorithm>
#include <cmath>

#include "libs/base/text.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {
namespace {

using geometry2d::rgba_word;

constexpr std::uint32_t by_block_default = rgba_word(235, 235, 235, 255);
constexpr std::uint32_t missing_layer_colour = rgba_word(220, 220, 220, 255);

std::uint8_t channel(float value) {
  float scaled = std::round(value * 255.0f);  // halves away from zero
  if (scaled > 255.0f) scaled = 255.0f;
  if (scaled < 0.0f) scaled = 0.0f;
  return static_cast<std::uint8_t>(scaled);
}

}  // namespace

std::uint32_t aci_colour(std::uint8_t i) {
  static constexpr std::uint8_t first[10][3] = {{220, 220, 220}, {255, 0, 0},     {255, 255, 0},
                                                {0, 255, 0},     {0, 255, 255},   {0, 0, 255},
                                                {255, 0, 255},   {235, 235, 235}, {128, 128, 128},
                                                {192, 192, 192}};
  if (i <= 9) return rgba_word(first[i][0], first[i][1], first[i][2], 255);
  if (i >= 250) {
    auto g = static_cast<std::uint8_t>((40 * i + 35) % 256);
    return rgba_word(g, g, g, 255);
  }
  static constexpr float values[10] = {1.0f, 1.0f, 0.65f, 0.65f, 0.5f, 0.5f, 0.3f, 0.3f, 0.15f, 0.15f};
  int q = (i - 10) / 10;
  int k = (i - 10) % 10;
  float hue = 15.0f * static_cast<float>(q);
  float v = values[k];
  float c = k % 2 == 0 ? v : 0.5f * v;
  float h = hue / 60.0f;
  int sector = static_cast<int>(std::trunc(h));
  float x = c * (1.0f - std::fabs(h - 2.0f * std::trunc(h / 2.0f) - 1.0f));
  float m = v - c;
  float r = 0, g = 0, b = 0;
  switch (sector) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    default: r = c, b = x; break;
  }
  return rgba_word(channel(m + r), channel(m + g), channel(m + b), 255);
}

bool is_monochrome_stylesheet(std::string_view stylesheet) {
  std::size_t cut = stylesheet.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? stylesheet : stylesheet.substr(cut + 1);
  return base::ascii_iequals(last, "monochrome.ctb");
}

LayerColours build_layer_colours(const dxf::Drawing& drawing, bool monochrome) {
  const dxf::NameTable& names = drawing.layer_names;
  // By key first (the first name of each key stands for it), then for every name.
  std::vector<std::uint32_t> colour_by_key(names.size(), missing_layer_colour);
  std::vector<std::uint8_t> has_colour_by_key(names.size(), 0);
  for (const dxf::Layer& layer : drawing.layers) {
    int index = 7;
    if (!monochrome && layer.colour_number >= 1 && layer.colour_number <= 255) index = layer.colour_number;
    dxf::NameId key = names.key_id(layer.name);
    colour_by_key[key] = aci_colour(static_cast<std::uint8_t>(index));
    if (!(layer.name == dxf::layer_zero && layer.colour_number == 7)) has_colour_by_key[key] = 1;
  }
  LayerColours out;
  out.colour.resize(names.size());
  out.has_colour.resize(names.size());
  for (dxf::NameId id = 0; id < names.size(); ++id) {
    out.colour[id] = colour_by_key[names.key_id(id)];
    out.has_colour[id] = has_colour_by_key[names.key_id(id)];
  }
  return out;
}

std::uint32_t layer_colour(const ColourTables& tables, dxf::NameId layer) {
  return tables.layers ? tables.layers->colour[layer] : missing_layer_colour;
}

bool layer_has_colour(const ColourTables& tables, dxf::NameId layer) {
  return tables.layers && tables.layers->has_colour[layer] != 0;
}

ResolvedColour resolve_entity_colour(const ColourTables& tables, const dxf::Entity& entity,
                                     const std::uint32_t* inherited_colour, bool inherited_explicit,
                                     const dxf::NameId* inherited_layer) {
  ResolvedColour out;
  out.layer = entity.layer == dxf::layer_zero && inherited_layer ? *inherited_layer : entity.layer;
  // The colour number is an unsigned 16-bit value: negative numbers read as ByLayer.
  auto number = static_cast<std::uint16_t>(entity.colour_number);
  if (entity.style->true_colour > 0) {
    auto rgb = static_cast<std::uint32_t>(entity.style->true_colour);
    out.colour = rgba_word((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255, 255);
    out.explicit_colour = true;
  } else if (number == 0) {
    out.colour = inherited_colour ? *inherited_colour : by_block_default;
    out.explicit_colour = inherited_colour && inherited_explicit;
  } else if (number <= 255) {
    out.colour = aci_colour(tables.monochrome ? 7 : static_cast<std::uint8_t>(number));
    out.explicit_colour = true;
  } else {
    out.colour = layer_colour(tables, out.layer);
    out.explicit_colour = layer_has_colour(tables, out.layer);
  }
  return out;
}

}  // namespace korvaine::document
