#include "apps/korvaine/src/document/dwg_dxf/dwg_roundtrip.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <variant>

#include "libs/base/text.h"

namespace korvaine::document {
namespace {

constexpr std::uint32_t true_colour_mark = 0xC2;
constexpr std::size_t max_gradient_stops = 64;

std::optional<std::uint32_t> u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::optional<double> finite_at(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 8) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits |= std::uint64_t{b[at + i]} << (8 * i);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

dwg::DwgColour true_colour(std::uint32_t word) {
  dwg::DwgColour c;
  c.method = dwg::DwgColour::Method::true_colour;
  c.red = static_cast<std::uint8_t>(word >> 16);
  c.green = static_cast<std::uint8_t>(word >> 8);
  c.blue = static_cast<std::uint8_t>(word);
  return c;
}

std::optional<RoundTripColour> xdata_colour(const dwg::DwgObject& entity) {
  using Kind = dwg::XDataItem::Kind;
  for (const dwg::XDataGroup& group : entity.xdata) {
    if (group.application != "ACAD") continue;
    const auto& items = group.items;
    for (std::size_t i = 0; i + 2 < items.size(); ++i) {
      if (items[i].code != 1000 || items[i].kind != Kind::text || items[i].text != "RTTcAl") continue;
      if (items[i + 1].code != 1070 || items[i + 2].code != 1071) continue;
      const auto word = static_cast<std::uint32_t>(items[i + 2].integer);
      if (word >> 24 != true_colour_mark) continue;
      return RoundTripColour{static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                             static_cast<std::uint8_t>(word)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_prefixed_name(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset < 4 || offset > bytes.size()) return std::nullopt;
  const std::uint32_t length = *u32_at(bytes, offset - 4);
  if (length < 1 || length > bytes.size() - offset) return std::nullopt;
  if (bytes[offset + length - 1] != 0) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(bytes.data() + offset), length - 1);
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<dwg::HatchGradient> parse_roundtrip_gradient(std::span<const std::uint8_t> bytes) {
  const auto kind = u32_at(bytes, 4);
  if (!kind || (*kind != 2 && *kind != 3)) return std::nullopt;
  if (u32_at(bytes, 8) != 1u) return std::nullopt;
  const auto angle = finite_at(bytes, 16);
  const auto shift = finite_at(bytes, 24);
  const auto single_colour = u32_at(bytes, 32);
  const auto tint = finite_at(bytes, 36);
  const auto stops = u32_at(bytes, 44);
  if (!angle || !shift || !single_colour || !tint || !stops) return std::nullopt;
  if (*stops < 2 || *stops > max_gradient_stops) return std::nullopt;
  dwg::HatchGradient g;
  g.enabled = true;
  g.reserved = 0;
  g.angle = *angle;
  g.shift = *shift;
  g.single_colour = *single_colour != 0;
  g.tint = *tint;
  for (std::size_t i = 0; i < *stops; ++i) {
    const std::size_t at = 48 + 32 * i;
    if (bytes.size() < at + 32) return std::nullopt;  // the stop's bytes not read are inside too
    const auto position = finite_at(bytes, at);
    if (!position || *position < 0 || *position > 1) return std::nullopt;
    if (!g.colours.empty() && !(*position > g.colours.back().position)) return std::nullopt;
    if (u32_at(bytes, at + 8) != 24u || u32_at(bytes, at + 12) != 1u) return std::nullopt;
    const std::uint32_t colour = *u32_at(bytes, at + 16);
    if (colour >> 24 != true_colour_mark) return std::nullopt;
    g.colours.push_back({*position, true_colour(colour)});
  }
  if (*kind == 3) {
    g.name = "LINEAR";
    return g;
  }
  auto name = read_prefixed_name(bytes, 52 + 32 * std::size_t{*stops});
  if (!name) return std::nullopt;
  g.name = std::move(*name);
  return g;
}

std::optional<dwg::HatchGradient> read_roundtrip_gradient(const dwg::DwgDocument& document, std::uint64_t handle) {
  const dwg::DwgObject* entity = document.find_object(handle);
  if (entity == nullptr || entity->extension_dictionary == 0) return std::nullopt;
  const dwg::DwgDictionary* dictionary = document.find_dictionary(entity->extension_dictionary);
  if (dictionary == nullptr) return std::nullopt;
  const dwg::DictionaryEntry* entry = nullptr;
  for (const dwg::DictionaryEntry& e : dictionary->entries) {
    if (e.name == "ACAD_XREC_ROUNDTRIP") {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  const dwg::DwgXRecord* record = document.find_xrecord(entry->handle);
  if (record == nullptr || record->entries.size() < 2) return std::nullopt;
  using Kind = dwg::XRecordEntry::Kind;
  std::optional<dwg::HatchGradient> current;
  const auto& entries = record->entries;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const dwg::XRecordEntry& label = entries[i];
    const dwg::XRecordEntry& blob = entries[i + 1];
    if (label.code != 102 || label.kind != Kind::text || label.text.size() != 9) continue;
    if (blob.code != 1004 || blob.kind != Kind::binary) continue;
    if (label.text == "Gradient1") {
      current = parse_roundtrip_gradient(blob.binary);
    } else if (label.text == "Gradient4" && current) {
      auto name = read_prefixed_name(blob.binary, 12);
      if (!name) return std::nullopt;
      current->name = std::move(*name);
    }
  }
  return current;
}

std::map<std::uint64_t, RoundTripValues> scan_dwg_entity_xdata(std::span<const dwg::DwgObject> objects,
                                                               const dwg::DwgDocument& document) {
  std::map<std::uint64_t, RoundTripValues> values;
  for (const dwg::DwgObject& o : objects) {
    if (!o.is_entity || o.type == 4 || o.type == 5) continue;  // BLOCK and ENDBLK
    RoundTripValues v;
    v.colour = xdata_colour(o);
    if (const auto* hatch = std::get_if<dxf::Boxed<dwg::DwgHatch>>(&o.detail)) {
      if (!(*hatch)->gradient.enabled) v.gradient = read_roundtrip_gradient(document, o.handle);
    }
    if (v.colour || v.gradient) values.insert_or_assign(o.handle, std::move(v));
  }
  return values;
}

void restore_dwg_roundtrip_data(dwg::DwgDocument& document) {
  if (document.version > dwg::DwgVersion::AC1015) return;
  const auto values = scan_dwg_entity_xdata(document.objects, document);
  if (values.empty()) return;
  for (dwg::DwgObject& o : document.objects) {
    if (!o.is_entity) continue;
    auto it = values.find(o.handle);
    if (it == values.end()) continue;
    if (const auto& c = it->second.colour) {
      o.entity.colour = dwg::DwgColour{};
      o.entity.colour.method = dwg::DwgColour::Method::true_colour;
      o.entity.colour.red = c->red;
      o.entity.colour.green = c->green;
      o.entity.colour.blue = c->blue;
    }
    auto* hatch = std::get_if<dxf::Boxed<dwg::DwgHatch>>(&o.detail);
    if (hatch && it->second.gradient) {
      (*hatch)->gradient = *it->second.gradient;
      (*hatch)->gradient.reserved = 0;
      (*hatch)->gradient.enabled = true;
    }
  }
}

}  // namespace korvaine::document
