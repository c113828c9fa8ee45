/*
 * Turns a Preferences record into indented JSON text and back, and keeps a few rules on its
 * values. Two constexpr tables, one for the record and one for its nested material, pair each key
 * with a read and a write function, so both directions walk the same rows. Writing goes through
 * write_record into a TextWriter, which remembers whether a path was not valid UTF-8;
 * serialize_preferences then returns an error instead of the text. Parsing watches the key events
 * for repeated fields, then read_record fills a default record from the tree, and the first bad
 * value rejects the whole input. Range limits on material values are not part of parsing:
 * sanitize_default_material applies them separately.
 */
#include "apps/korvaine/src/app/preferences/preferences.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

#include "apps/korvaine/src/app/preferences/preferences_internal.h"
#include "libs/base/text.h"

namespace korvaine::app {
namespace fs = std::filesystem;
using json = nlohmann::json;
using base::make_error;
using base::Result;

namespace preferences_internal {

// Gives the shortest text that reads back as the same float, always recognisable as a
// floating-point number: 3 becomes "3.0", while 0.25 and 1e+20 stay as they are.
std::string format_float(float value) {
  // JSON has no NaN or infinity. NaN becomes 0 and an infinity the largest finite float of its
  // sign, a value the float reader still accepts because its limit is inclusive.
  if (std::isnan(value)) value = 0.0f;
  if (std::isinf(value)) {
    value = value > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  char buffer[32];
  // Without a format or precision, to_chars picks the shortest round-trip form and ignores the
  // locale. That form of a float has well under 32 characters, so the error code is not looked at.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace preferences_internal

namespace {

// ---- writing ----------------------------------------------------------------------------

class TextWriter {
 public:
  // The output so far. The write_value overloads append scalars to it directly, after element() or
  // key() has placed the comma and the indentation.
  std::string text;
  // Sticks once set: writing carries on, and serialize_preferences checks it at the end.
  bool invalid_path = false;

  // Opens an array or object. Inside another container, element() or key() must come first,
  // because first_ is reset here for the new level and the outer state is not saved.
  void begin(char bracket) {
    text += bracket;
    ++depth_;
    first_ = true;
  }
  void end(char bracket) {
    // The depth drops before the line break so that the closing bracket lines up with the line
    // that opened it. An empty container gets no break and is written as [] or {}.
    --depth_;
    if (!first_) line();
    text += bracket;
    // The container just closed was itself an element of its parent, so the next element there
    // needs a comma.
    first_ = false;
  }
  // Starts the next element of the open array or object.
  void element() {
    if (!first_) text += ',';
    line();
    first_ = false;
  }
  // Starts an object member. The value must be written straight after it without another element()
  // call, which would put a comma between key and value.
  void key(std::string_view name) {
    element();
    quoted(name);
    text += ": ";
  }
  void quoted(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    text += '"';
    for (char c : value) {
      // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would pass
      // the test for control characters below; the unsigned copy prevents that.
      auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          text += "\\\"";
          break;
        case '\\':
          text += "\\\\";
          break;
        case '\b':
          text += "\\b";
          break;
        case '\f':
          text += "\\f";
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        default:
          if (byte < 0x20) {
            text += "\\u00";
            text += hex[byte >> 4];
            text += hex[byte & 15];
          } else {
            text += c;
          }
      }
    }
    text += '"';
  }
  void path(const fs::path& value) {
    // quoted() copies non-ASCII bytes without checking them, so a path that is not UTF-8 would
    // make the text invalid JSON. It is still written here, but the flag makes
    // serialize_preferences drop the text.
    if (!is_storable_path(value)) invalid_path = true;
    quoted(value.native());
  }

 private:
  void line() {
    text += '\n';
    text.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  // Number of open containers; each adds two spaces of indentation.
  int depth_ = 0;
  // True until the innermost open container has received an element.
  bool first_ = true;
};

void write_value(TextWriter& out, bool value) {
  out.text += value ? "true" : "false";
}
void write_value(TextWriter& out, float value) {
  out.text += preferences_internal::format_float(value);
}
void write_value(TextWriter& out, std::uint8_t value) {
  out.text += std::to_string(value);
}
void write_value(TextWriter& out, std::uint32_t value) {
  out.text += std::to_string(value);
}
void write_value(TextWriter& out, const fs::path& value) {
  out.path(value);
}
void write_value(TextWriter& out, const Rgb8& value) {
  out.begin('[');
  for (std::uint8_t channel : value) {
    out.element();
    write_value(out, channel);
  }
  out.end(']');
}
template <class E>
requires std::is_enum_v<E>
void write_value(TextWriter& out, E value) {
  out.quoted(enum_name(value));
}
template <class T>
void write_value(TextWriter& out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out.text += "null";
  }
}
void write_value(TextWriter& out, const std::vector<fs::path>& paths) {
  out.begin('[');
  for (const fs::path& path : paths) {
    out.element();
    out.path(path);
  }
  out.end(']');
}
void write_value(TextWriter& out, const std::map<fs::path, UpAxis>& axes) {
  out.begin('{');
  for (const auto& [path, axis] : axes) {
    out.element();
    out.path(path);
    out.text += ": ";
    write_value(out, axis);
  }
  out.end('}');
}
void write_value(TextWriter& out, const DefaultMaterial3d& material);

// ---- reading ----------------------------------------------------------------------------

// Reading one value fails with the reason; the caller adds the key.
using ReadError = std::optional<std::string>;

ReadError read_value(const json& value, bool& out) {
  if (!value.is_boolean()) return "must be true or false";
  out = value.get<bool>();
  return {};
}

ReadError read_value(const json& value, float& out) {
  if (!value.is_number()) return "must be a number";
  double number = value.get<double>();
  // The check is made on the double, before the cast, since casting a value beyond float's range
  // is undefined. 1e39 is refused, not turned into infinity; the negated comparison would refuse
  // NaN as well.
  if (!(std::fabs(number) <= std::numeric_limits<float>::max())) {
    return "is beyond the range of a 32-bit float";
  }
  out = static_cast<float>(number);
  return {};
}

// Accepts whole-number literals only: 3.0 is a float to the parser and is refused. For an 8-bit
// field 255 passes and 256 returns the range text.
template <class Int>
ReadError read_integer(const json& value, Int& out) {
  constexpr auto limit = std::numeric_limits<Int>::max();
  std::string range = "must be an integer from 0 to " + std::to_string(limit);
  if (!value.is_number_integer()) return range;
  // The parser stores literals without a minus sign as unsigned and those with one as signed, so
  // the signed branch below sees only negative numbers and "-0".
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > limit) return range;
    out = static_cast<Int>(number);
    return {};
  }
  if (value.get<std::int64_t>() != 0) return range;  // "-0" is still zero
  out = 0;
  return {};
}
ReadError read_value(const json& value, std::uint8_t& out) {
  return read_integer(value, out);
}
ReadError read_value(const json& value, std::uint32_t& out) {
  return read_integer(value, out);
}

ReadError read_value(const json& value, fs::path& out) {
  if (!value.is_string()) return "must be a string";
  out = fs::path(value.get_ref<const std::string&>());
  return {};
}

ReadError read_value(const json& value, Rgb8& out) {
  if (!value.is_array() || value.size() != 3) return "must be an array of three integers";
  for (std::size_t i = 0; i < 3; ++i) {
    // Channels are stored as they are read, so [10, 300, 5] leaves 10 in the first before failing.
    // That does no harm here because a failed read discards the record being filled.
    if (read_integer(value[i], out[i])) return "must hold three integers from 0 to 255";
  }
  return {};
}

template <class E>
requires std::is_enum_v<E> ReadError read_value(const json& value, E& out) {
  // Lists the accepted names in the error; names a and b would give: must be one of "a" "b".
  auto fail = [] {
    std::string text = "must be one of";
    for (std::string_view name : EnumNames<E>::names) {
      text += " \"";
      text += name;
      text += '"';
    }
    return text;
  };
  if (!value.is_string()) return fail();
  auto parsed = enum_from_name<E>(value.get_ref<const std::string&>());
  if (!parsed) return fail();
  out = *parsed;
  return {};
}

template <class T>
ReadError read_value(const json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  // The inner value is read into a temporary, so a failure leaves the optional as it was. Null is
  // a valid value here and empties it.
  T inner{};
  if (auto error = read_value(value, inner)) return error;
  out = std::move(inner);
  return {};
}

ReadError read_value(const json& value, std::vector<fs::path>& out) {
  if (!value.is_array()) return "must be an array of strings";
  // Collected apart and moved in at the end, so a bad element leaves the previous list untouched.
  // Order and repeated paths are kept.
  std::vector<fs::path> paths;
  for (const json& element : value) {
    if (!element.is_string()) return "must be an array of strings";
    paths.emplace_back(element.get_ref<const std::string&>());
  }
  out = std::move(paths);
  return {};
}

ReadError read_value(const json& value, std::map<fs::path, UpAxis>& out) {
  if (!value.is_object()) return "must be an object of up axes";
  std::map<fs::path, UpAxis> axes;
  for (const auto& [key, axis_value] : value.items()) {
    UpAxis axis{};
    if (auto error = read_value(axis_value, axis)) return "entry \"" + key + "\" " + *error;
    // Keys are compared as paths, not as strings: "/a//b" and "/a/b" are one entry, and the one
    // visited later wins.
    axes[fs::path(key)] = axis;
  }
  out = std::move(axes);
  return {};
}

// Declared ahead of its definition because the two depend on each other: the definition needs
// material_fields, and the preference table needs this overload through read_member.
ReadError read_value(const json& value, DefaultMaterial3d& out);

// ---- the field tables -------------------------------------------------------------------

// One key of a record: its name, an older name that reads the same field (empty when none),
// and how the field is read and written.
template <class Record>
struct FieldRow {
  std::string_view key;
  std::string_view old_key;
  ReadError (*read)(const json& value, Record& record);
  void (*write)(TextWriter& out, const Record& record);
};

// The member pointer is a template argument, so each field gets its own plain function whose
// address fits FieldRow; the field's type then selects the read_value overload.
template <auto Member, class Record>
ReadError read_member(const json& value, Record& record) {
  return read_value(value, record.*Member);
}
template <auto Member, class Record>
void write_member(TextWriter& out, const Record& record) {
  write_value(out, record.*Member);
}

template <auto Member>
constexpr FieldRow<Preferences> field(std::string_view key, std::string_view old_key = {}) {
  return {key, old_key, &read_member<Member, Preferences>, &write_member<Member, Preferences>};
}
template <auto Member>
constexpr FieldRow<DefaultMaterial3d> material_field(std::string_view key) {
  return {
      key, {}, &read_member<Member, DefaultMaterial3d>, &write_member<Member, DefaultMaterial3d>};
}

using P = Preferences;
// The row order is the order of keys in the written text. Change the count along with the rows:
// too small does not compile, but too large leaves trailing rows with null function pointers,
// which write_record would call.
constexpr std::array<FieldRow<Preferences>, 39> preference_fields{{
    field<&P::scroll_wheel_action>("scroll_wheel_action"),
    field<&P::default_material_3d>("default_material_3d"),
    field<&P::step_cache_limit_gib>("step_cache_limit_gib"),
    field<&P::recent_files>("recent_files"),
    field<&P::check_for_updates>("check_for_updates"),
    field<&P::model_up_axes>("model_up_axes", "step_up_axes"),
    field<&P::open_files_fullscreen>("open_files_fullscreen", "start_fullscreen"),
    field<&P::allow_multiple_instances>("allow_multiple_instances"),
    field<&P::last_export_format>("last_export_format"),
    field<&P::default_drag_mode_3d>("default_drag_mode_3d"),
    field<&P::white_background_cad>("white_background_cad", "white_background_2d"),
    field<&P::white_background_svg>("white_background_svg"),
    field<&P::default_lighting_scene_3d>("default_lighting_scene_3d"),
    field<&P::key_light_intensity_3d>("key_light_intensity_3d"),
    field<&P::fill_light_intensity_3d>("fill_light_intensity_3d"),
    field<&P::key_light_tint_3d>("key_light_tint_3d"),
    field<&P::fill_light_tint_3d>("fill_light_tint_3d"),
    field<&P::exposure_ev_3d>("exposure_ev_3d"),
    field<&P::environment_intensity_3d>("environment_intensity_3d"),
    field<&P::environment_rotation_degrees_3d>("environment_rotation_degrees_3d"),
    field<&P::custom_environment_path_3d>("custom_environment_path_3d"),
    field<&P::show_environment_background_3d>("show_environment_background_3d"),
    field<&P::atmospheric_background_3d>("atmospheric_background_3d"),
    field<&P::environment_background_blur_3d>("environment_background_blur_3d"),
    field<&P::ssao_depth_diagnostic_3d>("ssao_depth_diagnostic_3d"),
    field<&P::bloom_3d>("bloom_3d"),
    field<&P::msaa_samples_3d>("msaa_samples_3d"),
    field<&P::shadow_quality_3d>("shadow_quality_3d"),
    field<&P::shading_mode_3d>("shading_mode_3d"),
    field<&P::still_view_aa_3d>("still_view_aa_3d"),
    field<&P::manual_quality_3d>("manual_quality_3d"),
    field<&P::quality_profile_version>("quality_profile_version"),
    field<&P::ground_height_3d>("ground_height_3d"),
    field<&P::show_ground_3d>("show_ground_3d"),
    field<&P::ground_size_3d>("ground_size_3d"),
    field<&P::ground_opacity_3d>("ground_opacity_3d"),
    field<&P::ground_fade_3d>("ground_fade_3d"),
    field<&P::ground_shadow_softness_3d>("ground_shadow_softness_3d"),
    field<&P::ground_roughness_3d>("ground_roughness_3d"),
}};

using M = DefaultMaterial3d;
constexpr std::array<FieldRow<DefaultMaterial3d>, 27> material_fields{{
    material_field<&M::color>("color"),
    material_field<&M::roughness>("roughness"),
    material_field<&M::metallic>("metallic"),
    material_field<&M::specular>("specular"),
    material_field<&M::specular_color>("specular_color"),
    material_field<&M::opacity>("opacity"),
    material_field<&M::transmission>("transmission"),
    material_field<&M::ior>("ior"),
    material_field<&M::diffuse_transmission>("diffuse_transmission"),
    material_field<&M::diffuse_transmission_color>("diffuse_transmission_color"),
    material_field<&M::thickness>("thickness"),
    material_field<&M::attenuation_color>("attenuation_color"),
    material_field<&M::attenuation_distance>("attenuation_distance"),
    material_field<&M::dispersion>("dispersion"),
    material_field<&M::subsurface_color>("subsurface_color"),
    material_field<&M::subsurface_distance>("subsurface_distance"),
    material_field<&M::clearcoat>("clearcoat"),
    material_field<&M::clearcoat_roughness>("clearcoat_roughness"),
    material_field<&M::sheen_color>("sheen_color"),
    material_field<&M::sheen_roughness>("sheen_roughness"),
    material_field<&M::emission_color>("emission_color"),
    material_field<&M::emission_strength>("emission_strength"),
    material_field<&M::anisotropy>("anisotropy"),
    material_field<&M::anisotropy_rotation>("anisotropy_rotation"),
    material_field<&M::iridescence>("iridescence"),
    material_field<&M::iridescence_ior>("iridescence_ior"),
    material_field<&M::iridescence_thickness>("iridescence_thickness"),
}};

// The row a key names (its own name or its older one); -1 for a key to skip.
template <class Record, std::size_t N>
int field_index(const std::array<FieldRow<Record>, N>& rows, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    // The emptiness test keeps an empty JSON key from matching rows that have no older name.
    if (rows[i].key == key || (!rows[i].old_key.empty() && rows[i].old_key == key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Writes every row, default values included, under its current key. Text read with an older name
// such as "step_up_axes" therefore comes out with "model_up_axes".
template <class Record, std::size_t N>
void write_record(TextWriter& out, const Record& record,
                  const std::array<FieldRow<Record>, N>& rows) {
  out.begin('{');
  for (const FieldRow<Record>& row : rows) {
    out.key(row.key);
    row.write(out, record);
  }
  out.end('}');
}

// Fields whose key is absent keep what the record already holds, and unknown keys are ignored. The
// first error ends the reading, with the record possibly half filled, so callers must discard it.
template <class Record, std::size_t N>
ReadError read_record(const json& object, Record& record,
                      const std::array<FieldRow<Record>, N>& rows) {
  for (const auto& [key, value] : object.items()) {
    int index = field_index(rows, key);
    if (index < 0) continue;
    if (auto error = rows[static_cast<std::size_t>(index)].read(value, record)) {
      // Each level puts its key in front, so a bad value in the material reads:
      // "default_material_3d" "roughness" must be a number.
      return "\"" + key + "\" " + *error;
    }
  }
  return {};
}

void write_value(TextWriter& out, const DefaultMaterial3d& material) {
  write_record(out, material, material_fields);
}

ReadError read_value(const json& value, DefaultMaterial3d& out) {
  if (!value.is_object()) return "must be an object";
  // Starts from a default material, so keys missing from the object get the material's defaults
  // and do not keep earlier values of the target.
  DefaultMaterial3d material;
  if (auto error = read_record(value, material, material_fields)) return error;
  out = material;
  return {};
}

// Finds fields given twice. The parsed tree keeps only the last of two equal keys, so the
// check runs on the parser's key events: depth 1 is the record, depth 2 inside
// "default_material_3d" the material.
struct DuplicateCheck {
  std::string top_key;
  // Holds row indices, not names, so a field given once under its current and once under its older
  // name counts as given twice.
  std::set<int> record_fields;
  std::set<int> material_keys;
  std::optional<std::string> duplicate;

  void on_key(int depth, const std::string& key) {
    if (depth == 1) {
      // Remembered for unknown keys too, so that depth 2 keys inside some other object are not
      // taken for material fields.
      top_key = key;
      int index = field_index(preference_fields, key);
      // Unknown keys may repeat, and only the first duplicate found is reported. The insert must
      // come before the test of duplicate, as it is what records the field.
      if (index >= 0 && !record_fields.insert(index).second && !duplicate) {
        duplicate = "the field \"" +
                    std::string(preference_fields[static_cast<std::size_t>(index)].key) +
                    "\" is given twice";
      }
    } else if (depth == 2 && top_key == "default_material_3d") {
      int index = field_index(material_fields, key);
      if (index >= 0 && !material_keys.insert(index).second && !duplicate) {
        duplicate = "the field \"default_material_3d\".\"" + key + "\" is given twice";
      }
    }
  }
};

}  // namespace

// Empty or malformed content, a repeated field, a root that is not an object and a bad value each
// return an error, never a partly read record.
Result<Preferences> parse_preferences(std::string_view content) {
  DuplicateCheck check;
  json::parser_callback_t callback = [&check](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) check.on_key(depth, parsed.get_ref<std::string&>());
    // Returning true keeps the element in the tree; the callback only observes.
    return true;
  };
  json root = json::parse(content.begin(), content.end(), callback, /*allow_exceptions=*/false,
                          /*ignore_comments=*/false);
  // With exceptions off, a syntax error shows up as a discarded root. It is tested before the
  // duplicates, so malformed text is reported as such even if a field was repeated before the
  // error.
  if (root.is_discarded()) return make_error("the preferences are not well-formed JSON");
  if (check.duplicate) return make_error("invalid preferences: " + *check.duplicate);
  if (!root.is_object()) return make_error("the preferences are not a JSON object");

  Preferences preferences;
  // Set before read_record so that a version in the content replaces it.
  preferences.quality_profile_version = 0;  // the value of a missing key
  if (auto error = read_record(root, preferences, preference_fields)) {
    return make_error("invalid preferences: " + *error);
  }
  return preferences;
}

// A single path that is not valid UTF-8, in any path field or map key, makes the whole call fail.
Result<std::string> serialize_preferences(const Preferences& preferences) {
  TextWriter out;
  write_record(out, preferences, preference_fields);
  if (out.invalid_path) return make_error("path contains invalid UTF-8 characters");
  return std::move(out.text);
}

void sanitize_default_material(DefaultMaterial3d& material) {
  for (const MaterialScalarProperty& row : material_scalar_properties) {
    float& value = material.*row.field;
    // Tested first because NaN compares false with both limits and would slip through. An infinity
    // also becomes the default, not the nearest limit.
    if (!std::isfinite(value)) {
      value = row.default_value;
    } else if (value < row.minimum) {
      value = row.minimum;
    } else if (value > row.maximum) {
      value = row.maximum;
    }
  }
}

bool is_storable_path(const fs::path& path) {
  return base::is_valid_utf8(path.native());
}

UpAxis model_up_axis(const Preferences& preferences, const fs::path& path) {
  auto found = preferences.model_up_axes.find(path);
  // A path without an entry has the y axis, which is why set_model_up_axis stores no entry for y.
  return found == preferences.model_up_axes.end() ? UpAxis::y : found->second;
}

// Returns whether the map changed. Setting a non-y axis on a new path gives true and repeating it
// false; setting y then erases the entry and gives true, and once more gives false.
bool set_model_up_axis(Preferences& preferences, const fs::path& path, UpAxis axis) {
  auto& axes = preferences.model_up_axes;
  if (axis == UpAxis::y) return axes.erase(path) > 0;
  // A path that cannot be written as JSON is refused here, since one such key would make
  // serialize_preferences fail for all preferences. Erasing, above, needs no such check.
  if (!is_storable_path(path)) return false;
  // try_emplace leaves an existing entry alone, so the old axis can still be compared with the new
  // one.
  auto [entry, inserted] = axes.try_emplace(path, axis);
  if (inserted) return true;
  if (entry->second == axis) return false;
  entry->second = axis;
  return true;
}

}  // namespace korvaine::app
