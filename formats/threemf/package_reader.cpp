/*
 * Finds a package's root model by pulling events from the relationships XML until an element
 * carries the 3D-model relationship type. The chosen target goes through XML entity decoding first
 * and percent decoding second, because the escapes belong to the URI inside the attribute value.
 * Leading slashes are then dropped and the caller's callback confirms that the part exists.
 */
#include "formats/threemf/package_reader.h"

#include "formats/threemf/model_reader.h"
#include "formats/threemf/xml_pull_reader.h"

namespace korvaine::threemf {

namespace {

constexpr std::string_view model_relationship =
    "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
constexpr std::string_view relationships_part = "_rels/.rels";

base::Error structure(std::string text) {
  return base::make_error(std::string(invalid_structure) + text);
}

}  // namespace

base::Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A digit beyond the end of the text counts as -1, so a trailing "%4" fails like "%4G" does.
    // For "%2E" the values are 2 and 14, giving 2 * 16 + 14 = 46, the byte for ".".
    const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return base::make_error("invalid percent escape at byte " + std::to_string(i));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid,
  // "%C3" alone is not.
  if (!is_valid_utf8(out)) return base::make_error("percent escapes do not decode to UTF-8");
  return out;
}

base::Result<std::string> find_root_model_part(const PackageAccess& package,
                                               std::vector<std::string>* warnings) {
  if (!package.has_part(relationships_part))
    return structure("the package has no _rels/.rels relationships part");
  auto bytes = package.read_part(relationships_part);
  if (!bytes.ok()) return std::move(bytes).take_error();
  // The XML reader works on views into these bytes, so `bytes` has to outlive `xml`.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  XmlPullReader xml(text);
  std::optional<std::string> target;
  for (;;) {
    auto event = xml.next();
    if (!event.ok()) return structure("_rels/.rels: " + event.error());
    if (event->kind == XmlEventKind::end_of_document) break;
    if (event->kind != XmlEventKind::start_element && event->kind != XmlEventKind::empty_element)
      continue;
    const std::string_view name = event->name;
    // Matches the local name, so "r:Relationship" counts as well as "Relationship"; the prefix is
    // not resolved to a namespace.
    const std::string_view local =
        name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1);
    if (local != "Relationship") continue;
    const XmlAttribute* type = xml.find_attribute("Type");
    if (type == nullptr) continue;
    auto type_text = xml.decode(*type);
    if (!type_text.ok()) return structure("_rels/.rels: " + type_text.error());
    if (*type_text != model_relationship) continue;
    // A second match ends the scan, so the rest of the relationships part is not parsed.
    if (target) {
      if (warnings) {
        warnings->push_back("the package has more than one 3D model relationship; the first (" + *target +
                            ") is read");
      }
      break;
    }
    if (const XmlAttribute* mode = xml.find_attribute("TargetMode")) {
      auto mode_text = xml.decode(*mode);
      if (!mode_text.ok()) return structure("_rels/.rels: " + mode_text.error());
      if (*mode_text == "External")
        return structure("the 3D model relationship points outside the package");
    }
    const XmlAttribute* target_attribute = xml.find_attribute("Target");
    if (target_attribute == nullptr) return structure("the 3D model relationship has no target");
    auto raw = xml.decode(*target_attribute);
    if (!raw.ok()) return structure("_rels/.rels: " + raw.error());
    // `raw` may view the reader's scratch buffer; percent_decode builds its own string, and no
    // other decode runs before the message below uses `raw`.
    auto decoded = percent_decode(*raw);
    if (!decoded.ok())
      return structure("the 3D model relationship target " + std::string(*raw) + ": " +
                       decoded.error());
    std::string_view part = *decoded;
    while (part.starts_with('/')) part.remove_prefix(1);
    if (part.empty()) return structure("the 3D model relationship has an empty target");
    // Copied because `part` views `decoded`, which ends with this iteration.
    target = std::string(part);
  }
  if (!target) return structure("the package has no 3D model relationship");
  if (!package.has_part(*target)) return structure("the 3D model part " + *target + " is missing");
  return *target;
}

}  // namespace korvaine::threemf
