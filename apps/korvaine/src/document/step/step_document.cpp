/*
 * Builds a viewer scene from a tessellation in two stages. For STEP sources the text is first
 * scanned for appearance records, giving a table from RGB colour to name, opacity and roughness.
 * The triangles are then grouped by solid and colour, each group becomes a mesh whose material is
 * looked up in that table by its colour, and the part tree and layers refer to those meshes by
 * index. Colour is thus the sole link between the text and the tessellation, so two materials of
 * the same colour share one appearance.
 */
#include "apps/korvaine/src/document/step/step_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

constexpr std::string_view descriptive_keyword = "DESCRIPTIVE_REPRESENTATION_ITEM";
constexpr std::string_view transparent_keyword = "SURFACE_STYLE_TRANSPARENT";
constexpr std::string_view colour_keyword = "COLOUR_RGB";
constexpr std::string_view rendering_keyword = "SURFACE_STYLE_RENDERING";
constexpr std::string_view specular_keyword = "SPECULAR_EXPONENT(";

// The whole text has to be digits after at most one plus sign: "+12" gives 12, while "++12", "-1",
// "12a" and values above 32 bits give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Like parse_u32, the whole text has to be consumed, but a minus sign, an exponent and a bare
// trailing point as in "1." are accepted. So are "nan" and "inf", which callers have to deal with.
std::optional<float> parse_f32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Rust-style parsing saturates to infinity or zero instead of failing.
    double wide = 0;
    // from_chars leaves the value untouched when it is out of range, so the text is read again as
    // a double and narrowed: "1e-50" becomes 0. A number outside the range of double as well gives
    // none.
    auto [wide_end, wide_error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (wide_error != std::errc() || wide_end != text.data() + text.size()) return std::nullopt;
    return static_cast<float>(wide);
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view trim_both(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return trim_trailing(text, c);
}

// The number before a keyword: what follows the last "#" ahead of it, without trailing "=".
std::optional<std::uint32_t> entity_number(std::string_view record, std::string_view keyword) {
  // For "#12=COLOUR_RGB(..." the text ahead of the keyword is "#12=", which shrinks to "12=" and
  // then to "12". Without a "#" the whole text ahead of the keyword has to be the number.
  auto at = record.find(keyword);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = record.substr(0, at);
  if (auto hash = before.rfind('#'); hash != std::string_view::npos) before.remove_prefix(hash + 1);
  return parse_u32(base::trim_ascii(trim_trailing(before, '=')));
}

// Maps 0..1 to 0..255 with rounding, so 0.5 (127.5) becomes 128. NaN is handled first because
// clamp would let it through and converting it to an integer is undefined.
std::uint8_t channel_byte(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::uint8_t>(std::min(255.0f, std::round(std::clamp(value, 0.0f, 1.0f) * 255.0f)));
}

// Returns at least one part, even for empty text, and keeps empty parts, so "a,,b" gives three.
// The views point into the text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Splits the text into records ending in ";" and keeps those naming one of the keywords.
std::optional<std::vector<std::string>> retained_records(std::istream& text) {
  std::vector<std::string> retained;
  std::string record;
  auto finish = [&] {
    // Keywords first: the UTF-8 check then runs on the few records kept, not on every one.
    if ((contains(record, descriptive_keyword) || contains(record, transparent_keyword) ||
         contains(record, colour_keyword) || contains(record, rendering_keyword)) &&
        base::is_valid_utf8(record)) {
      retained.push_back(record);
    }
    record.clear();
  };
  char buffer[8192];
  // A record can span several chunks: the tail of each chunk waits in record until a later one
  // brings the ";". The short read at the end of the stream sets the fail state, which ends the
  // loop after its bytes have been processed.
  while (text) {
    text.read(buffer, sizeof buffer);
    std::string_view chunk(buffer, static_cast<std::size_t>(text.gcount()));
    for (auto end = chunk.find(';'); end != std::string_view::npos; end = chunk.find(';')) {
      record.append(chunk.substr(0, end + 1));
      finish();
      chunk.remove_prefix(end + 1);
    }
    record.append(chunk);
  }
  if (text.bad()) return std::nullopt;
  // A last record without ";" is still considered, so a truncated file can contribute what it
  // holds.
  if (!record.empty()) finish();
  return retained;
}

// The name has to be lowercase already. Words match as substrings and later rules override earlier
// ones, so the order counts: "brushed steel" gets roughness 0.3 and metallic 0.9 from the metal,
// then 0.48 from the finish, and "rubber" goes from 0.72 to 0.9.
void apply_material_words(const std::string& name, SurfaceMaterial3d& material) {
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(name, w); });
  };
  if (any({"steel", "stainless", "aluminum", "aluminium", "brass", "bronze", "copper", "chrome",
           "iron", "titanium", "silver", "gold", "zinc", "nickel"})) {
    material.roughness = 0.3f;
    material.metallic = 0.9f;
  }
  if (any({"satin", "brushed"})) material.roughness = 0.48f;
  if (any({"polished", "chrome"})) material.roughness = 0.14f;
  if (any({"plastic", "nylon", "rubber"})) {
    material.roughness = 0.72f;
    material.metallic = 0.0f;
  }
  if (any({"rubber"})) material.roughness = 0.9f;
}

// Orders the groups and thereby the meshes of the scene: by solid first, then by colour. Red sits
// in the lowest byte, so comparing the plain integers would rank blue above red; with bytes
// compared in turn, 0x00000100 (green 1) comes before 0x00000001 (red 1).
struct GroupKey {
  std::uint32_t solid;
  std::uint32_t color;
  bool operator<(const GroupKey& other) const {
    if (solid != other.solid) return solid < other.solid;
    // Colour bytes red, green, blue, alpha, each ascending.
    for (int byte = 0; byte < 4; ++byte) {
      const std::uint32_t a = (color >> (8 * byte)) & 0xffu;
      const std::uint32_t b = (other.color >> (8 * byte)) & 0xffu;
      if (a != b) return a < b;
    }
    return false;
  }
};

std::string generated_name(bool iges, std::size_t solid) {
  return std::string(iges ? "Part " : "Solid ") + std::to_string(solid + 1);
}

}  // namespace

bool is_iges_path(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // extension() includes the dot, so a length below 2 means there is no extension or just a dot.
  if (extension.size() < 2) return false;
  std::string_view word = std::string_view(extension).substr(1);
  if (!base::is_valid_utf8(word)) return false;
  return base::ascii_iequals(word, "igs") || base::ascii_iequals(word, "iges");
}

CadAppearances scan_step_appearances(std::istream& text) {
  CadAppearances appearances;
  auto records = retained_records(text);
  if (!records) return appearances;

  // Both tables are keyed by the entity number of the record, which rendering records use to refer
  // to colours and transparencies.
  std::map<std::uint32_t, Rgb8> colors;
  std::unordered_map<std::uint32_t, float> opacities;
  std::vector<std::string> words;
  // The first pass fills the tables completely; rendering records wait for the second, because
  // they may refer to entities that come later in the text.
  for (std::string& full : *records) {
    std::string_view record = full;
    if (!record.empty() && record.back() == ';') record.remove_suffix(1);

    if (auto at = record.find(descriptive_keyword); at != std::string_view::npos) {
      std::string_view rest = record.substr(at);
      if (auto open = rest.find('\''); open != std::string_view::npos) {
        rest.remove_prefix(open + 1);
        std::string word(rest.substr(0, rest.find('\'')));
        // Words are kept once each, so a file that repeats the same material word still counts as
        // having a single one below.
        if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
          words.push_back(std::move(word));
        }
      }
    }
    constexpr std::string_view transparent_call = "SURFACE_STYLE_TRANSPARENT(";
    if (auto at = record.find(transparent_call); at != std::string_view::npos) {
      std::string_view value = record.substr(at + transparent_call.size());
      auto number = entity_number(record, transparent_call);
      auto transparency = parse_f32(trim_trailing(base::trim_ascii(value), ')'));
      // The file states transparency and the scene wants opacity:
      // "#13=SURFACE_STYLE_TRANSPARENT(0.75)" stores 0.25 under 13.
      if (number && transparency) opacities[*number] = std::clamp(1.0f - *transparency, 0.0f, 1.0f);
    }
    if (auto at = record.find(colour_keyword); at != std::string_view::npos) {
      auto open = record.find('(', at);
      if (open != std::string_view::npos) {
        // For "COLOUR_RGB('Red',1.,0.,0.)" the parts are the quoted name and three channels, the
        // last with its closing bracket still attached. One unreadable channel discards the whole
        // colour.
        auto parts = split(record.substr(open + 1), ',');
        std::optional<Rgb8> rgb;
        if (parts.size() >= 4) {
          rgb.emplace();
          for (int c = 0; c < 3 && rgb; ++c) {
            auto value = parse_f32(trim_trailing(base::trim_ascii(parts[1 + c]), ')'));
            if (value) {
              (*rgb)[c] = channel_byte(*value);
            } else {
              rgb.reset();
            }
          }
        }
        if (rgb) {
          if (auto number = entity_number(record, colour_keyword)) colors[*number] = *rgb;
          std::string name(trim_both(base::trim_ascii(parts[0]), '\''));
          // Creates the table entry for this colour if needed. When several records share a
          // colour, the last usable name wins.
          if (!name.empty() && name != "UNDEFINED") appearances[*rgb].name = std::move(name);
        }
      }
    }
  }

  // A single distinct word is taken to describe the whole part, so it names each colour that has
  // no name of its own. With several words there is no telling which colour each belongs to, and
  // none is used.
  if (words.size() == 1) {
    const std::string& word = words.front();
    // Without colour records the word is filed under black, the key that uncoloured triangles look
    // up.
    if (colors.empty()) appearances.try_emplace(Rgb8{0, 0, 0}, CadAppearance{word, {}, {}});
    for (auto& [rgb, appearance] : appearances) {
      if (appearance.name.empty()) appearance.name = word;
    }
    for (const auto& [number, rgb] : colors) appearances.try_emplace(rgb, CadAppearance{word, {}, {}});
  }

  for (const std::string& full : *records) {
    std::string_view record = full;
    if (!record.empty() && record.back() == ';') record.remove_suffix(1);
    auto at = record.find(rendering_keyword);
    if (at == std::string_view::npos) continue;
    // References are the digit runs after each "#". In
    // "SURFACE_STYLE_RENDERING_WITH_PROPERTIES($,#12,(#13,#14))" they are 12, 13 and 14; the text
    // ahead of the first "#" is skipped.
    auto segments = split(record.substr(at), '#');
    std::vector<std::uint32_t> numbers;
    for (std::size_t i = 1; i < segments.size(); ++i) {
      std::string_view segment = segments[i];
      std::size_t digits = 0;
      while (digits < segment.size() && segment[digits] >= '0' && segment[digits] <= '9') ++digits;
      if (auto number = parse_u32(segment.substr(0, digits))) numbers.push_back(*number);
    }
    if (numbers.empty() || colors.empty()) continue;
    // The first reference has to be the colour, since the colour is the key under which the
    // results are stored.
    auto color = colors.find(numbers.front());
    if (color == colors.end()) continue;
    const Rgb8 rgb = color->second;
    // The remaining references may name other properties; the first one found among the
    // transparencies decides.
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      if (auto opacity = opacities.find(numbers[i]); opacity != opacities.end()) {
        appearances[rgb].opacity = opacity->second;
        break;
      }
    }
    if (auto spec = record.find(specular_keyword); spec != std::string_view::npos) {
      std::string_view value = record.substr(spec + specular_keyword.size());
      value = value.substr(0, value.find(')'));
      auto exponent = parse_f32(base::trim_ascii(value));
      if (exponent && std::isfinite(*exponent) && *exponent >= 0.0f) {
        // Converts a specular exponent n to roughness as sqrt(2 / (n + 2)): 0 gives 1, 6 gives
        // 0.5, and 1248 or more ends at the lower bound of 0.04. A negative exponent was refused
        // above, which also keeps the divisor at 2 or more.
        appearances[rgb].roughness =
            std::clamp(std::sqrt(2.0f / (*exponent + 2.0f)), 0.04f, 1.0f);
      }
    }
  }
  return appearances;
}

ImportedContent build_step_document(const CadTessellation& mesh,
                                    const std::filesystem::path& source) {
  const bool iges = is_iges_path(source);
  CadAppearances appearances;
  if (!iges) {
    std::ifstream text(source, std::ios::binary);
    if (text) appearances = scan_step_appearances(text);
  }

  // Triangles grouped by (solid, colour), in triangle order within a group.
  std::map<GroupKey, std::vector<std::uint32_t>> groups;
  // The shortest of the three arrays sets the count, so the loop stays inside each of them even if
  // their lengths differ.
  const std::size_t triangles = std::min({mesh.triangle_colors.size(), mesh.indices.size() / 3,
                                          mesh.triangle_solids.size()});
  for (std::size_t t = 0; t < triangles; ++t) {
    auto& group = groups[{mesh.triangle_solids[t], mesh.triangle_colors[t]}];
    group.insert(group.end(), mesh.indices.begin() + 3 * t, mesh.indices.begin() + 3 * t + 3);
  }

  Scene3d scene;
  std::map<std::size_t, std::vector<std::uint32_t>> solid_meshes;
  for (const auto& [key, corners] : groups) {
    Mesh3d out;
    // Maps indices of the shared vertex arrays to this mesh's own. Corners 7, 9, 7 become 0, 1, 0,
    // and vertices 7 and 9 are copied once. A vertex used by two groups is copied into both.
    std::unordered_map<std::uint32_t, std::uint32_t> renumbered;
    out.indices.reserve(corners.size());
    for (std::uint32_t corner : corners) {
      // The map's size before insertion is the next free index and equals the number of vertices
      // copied so far, so the new index matches the position appended below.
      auto [it, added] = renumbered.try_emplace(corner, static_cast<std::uint32_t>(renumbered.size()));
      if (added) {
        out.positions.insert(out.positions.end(), mesh.positions.begin() + 3 * corner,
                             mesh.positions.begin() + 3 * corner + 3);
        out.normals.insert(out.normals.end(), mesh.normals.begin() + 3 * corner,
                           mesh.normals.begin() + 3 * corner + 3);
      }
      out.indices.push_back(it->second);
    }

    SurfaceMaterial3d material = default_surface_material();
    const Rgb8 rgb{static_cast<std::uint8_t>(key.color), static_cast<std::uint8_t>(key.color >> 8),
                   static_cast<std::uint8_t>(key.color >> 16)};
    // The top byte serves as a flag here: zero means the triangle has no colour and the default
    // material stays. Its value is not used as opacity.
    if ((key.color >> 24) != 0) {
      material.base_color = {rgb[0], rgb[1], rgb[2], 255};
      material.is_default = false;
    }
    if (!appearances.empty()) {
      // A group without colour looks up black, where a lone material word lands.
      auto found = appearances.find((key.color >> 24) != 0 ? rgb : Rgb8{0, 0, 0});
      if (found != appearances.end()) {
        // The words in the name give a first guess; values declared in the file come after it and
        // override it.
        apply_material_words(base::ascii_lowercase(found->second.name), material);
        if (found->second.opacity) material.opacity = *found->second.opacity;
        if (found->second.roughness) material.roughness = *found->second.roughness;
      }
    }
    out.material = attach_authored_material(std::move(material));
    out.double_sided = iges;
    // Records the index before the mesh is appended, when the current size is the index it will
    // get.
    solid_meshes[key.solid].push_back(static_cast<std::uint32_t>(scene.meshes.size()));
    scene.meshes.push_back(std::move(out));
  }

  // Returns null for a solid without triangles. The pointers stay valid because solid_meshes no
  // longer changes from here on.
  auto meshes_of = [&](std::size_t solid) -> const std::vector<std::uint32_t>* {
    auto it = solid_meshes.find(solid);
    return it == solid_meshes.end() ? nullptr : &it->second;
  };
  std::map<std::size_t, bool> placed_solids;
  std::vector<std::size_t> multi_solid_nodes;
  // Each tessellation node yields one scene node at the same index, even without meshes, so parent
  // indices carry over unchanged. Generated nodes therefore have to wait until this loop is done.
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) {
    const CachedNode& node = mesh.nodes[i];
    SceneNode out;
    out.name = node.name;
    // A parent has to come before its child. A node whose parent index is its own or a later one
    // becomes a root, which rules out cycles.
    if (node.parent && *node.parent < i) out.parent = static_cast<std::uint32_t>(*node.parent);
    // A node with one solid carries the meshes itself; with two or more, each solid gets a child
    // node of its own below.
    if (node.solids.size() == 1) {
      if (const auto* list = meshes_of(node.solids.front())) {
        out.meshes = *list;
        placed_solids[node.solids.front()] = true;
      }
    } else if (node.solids.size() >= 2) {
      multi_solid_nodes.push_back(i);
    }
    scene.nodes.push_back(std::move(out));
  }
  for (std::size_t owner : multi_solid_nodes) {
    for (std::size_t solid : mesh.nodes[owner].solids) {
      const auto* list = meshes_of(solid);
      if (!list) continue;
      placed_solids[solid] = true;
      scene.nodes.push_back({static_cast<std::uint32_t>(owner), generated_name(iges, solid), *list});
    }
  }
  // Solids that no node placed become roots, so their triangles still show up in the tree. A file
  // without any part tree gets its whole node list this way.
  for (const auto& [solid, list] : solid_meshes) {
    if (placed_solids.count(solid)) continue;
    scene.nodes.push_back({std::nullopt, generated_name(iges, solid), list});
  }

  // A layer is kept even when none of its solids has triangles; it then lists no meshes.
  for (const CachedLayer& layer : mesh.layers) {
    SceneLayer out;
    out.name = layer.name;
    for (std::size_t solid : layer.solids) {
      if (const auto* list = meshes_of(solid)) out.meshes.insert(out.meshes.end(), list->begin(), list->end());
    }
    scene.layers.push_back(std::move(out));
  }
  // Evaluated after the generated nodes are added, so they count as structure too.
  scene.has_cad_structure = !scene.nodes.empty();

  finish_scene_bounds(scene);
  ImportedContent content;
  content.scene = std::move(scene);
  return content;
}

}  // namespace korvaine::document
