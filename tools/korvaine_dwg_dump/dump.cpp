#include "tools/korvaine_dwg_dump/dump.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "formats/dwg/dwg_reader.h"

namespace korvaine::dwg_dump {
namespace {

using nlohmann::ordered_json;

std::string hex(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
  return buffer;
}

std::string number(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string colour_text(const dwg::DwgColour& c) {
  using M = dwg::DwgColour::Method;
  switch (c.method) {
    case M::by_layer: return "by layer";
    case M::by_block: return "by block";
    case M::indexed: return "aci " + std::to_string(c.index);
    case M::true_colour: {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "rgb %02X%02X%02X", c.red, c.green, c.blue);
      return buffer;
    }
    default: return "unset";
  }
}

std::map<std::string, std::size_t> counts_by_type(const dwg::DwgDocument& d) {
  std::map<std::string, std::size_t> counts;
  for (const auto& o : d.objects) ++counts[o.type_name];
  return counts;
}

ordered_json to_json(const dwg::DwgDocument& d, const DumpOptions& options) {
  ordered_json j;
  j["version"] = dwg::version_name(d.version);
  j["maintenance_version"] = d.maintenance_version;
  j["code_page"] = d.header.code_page;
  j["sections"] = ordered_json::array();
  for (const auto& s : d.sections) {
    j["sections"].push_back({{"name", s.name}, {"pages", s.page_count}, {"stored_bytes", s.stored_bytes},
                             {"decompressed_bytes", s.decompressed_bytes}});
  }
  j["classes"] = ordered_json::array();
  for (const auto& c : d.classes) {
    j["classes"].push_back({{"number", c.number}, {"record_name", c.record_name}, {"class_name", c.class_name},
                            {"application", c.application}, {"flags", c.proxy_flags}, {"entity", c.is_entity}});
  }
  j["object_counts"] = ordered_json::object();
  for (const auto& [name, count] : counts_by_type(d)) j["object_counts"][name] = count;
  const auto& h = d.header;
  j["header"] = {{"stylesheet", h.stylesheet}, {"insunits", h.insertion_units}, {"ltscale", h.linetype_scale},
                 {"model_space", hex(h.model_space)}, {"paper_space", hex(h.paper_space)},
                 {"block_control", hex(h.block_control)}, {"layer_control", hex(h.layer_control)},
                 {"named_objects_dictionary", hex(h.named_objects_dictionary)}};
  j["layers"] = ordered_json::array();
  for (const auto& l : d.layers) {
    j["layers"].push_back({{"name", l.name}, {"colour", colour_text(l.colour)}, {"linetype", l.linetype_name},
                           {"off", l.off}, {"frozen", l.frozen}});
  }
  j["block_records"] = ordered_json::array();
  for (const auto& b : d.block_records) {
    j["block_records"].push_back({{"name", b.name}, {"entities", b.entities.size()}});
  }
  j["diagnostics"] = ordered_json::array();
  for (const auto& x : d.diagnostics) {
    j["diagnostics"].push_back({{"kind", x.kind}, {"text", x.text}, {"count", x.count}});
  }
  if (options.objects) {
    j["objects"] = ordered_json::array();
    for (const auto& o : d.objects) {
      j["objects"].push_back({{"handle", hex(o.handle)}, {"type", o.type_name}, {"owner", hex(o.owner)},
                              {"offset", o.offset}, {"size", o.size_bytes}, {"crc", o.crc_ok ? "ok" : "bad"}});
    }
  }
  return j;
}

}  // namespace

void write_dump(const dwg::DwgDocument& d, const DumpOptions& options, std::ostream& out) {
  if (options.json) {
    out << to_json(d, options).dump(2) << "\n";
    return;
  }
  out << "version " << dwg::version_name(d.version) << " (maintenance " << int(d.maintenance_version) << ")\n";
  out << "code page " << (d.header.code_page.empty() ? "unknown" : d.header.code_page) << " ("
      << d.header.code_page_number << ")\n";
  out << "sections " << d.sections.size() << "\n";
  for (const auto& s : d.sections) {
    out << "  " << s.name << " pages " << s.page_count << " stored " << s.stored_bytes << " decompressed "
        << s.decompressed_bytes << "\n";
  }
  out << "classes " << d.classes.size() << "\n";
  for (const auto& c : d.classes) {
    out << "  " << c.number << " " << c.record_name << " " << c.class_name << " \"" << c.application << "\" flags "
        << c.proxy_flags << (c.is_entity ? " entity" : " object") << "\n";
  }
  out << "objects " << d.objects.size() << "\n";
  for (const auto& [name, count] : counts_by_type(d)) out << "  " << name << " " << count << "\n";
  const auto& h = d.header;
  out << "header\n";
  out << "  stylesheet \"" << h.stylesheet << "\"\n";
  out << "  insunits " << h.insertion_units << "\n";
  out << "  ltscale " << number(h.linetype_scale) << "\n";
  out << "  model_space " << hex(h.model_space) << " paper_space " << hex(h.paper_space) << "\n";
  out << "  block_control " << hex(h.block_control) << " layer_control " << hex(h.layer_control)
      << " named_objects " << hex(h.named_objects_dictionary) << "\n";
  out << "layers " << d.layers.size() << "\n";
  for (const auto& l : d.layers) {
    out << "  \"" << l.name << "\" " << colour_text(l.colour) << " linetype " << l.linetype_name
        << (l.off ? " off" : "") << (l.frozen ? " frozen" : "") << "\n";
  }
  out << "block records " << d.block_records.size() << "\n";
  for (const auto& b : d.block_records) out << "  \"" << b.name << "\" entities " << b.entities.size() << "\n";
  out << "diagnostics " << d.diagnostics.size() << "\n";
  for (const auto& x : d.diagnostics) out << "  " << x.kind << " x" << x.count << ": " << x.text << "\n";
  if (options.objects) {
    for (const auto& o : d.objects) {
      out << "object " << hex(o.handle) << " " << o.type_name << " owner " << hex(o.owner) << " offset " << o.offset
          << " size " << o.size_bytes << " crc " << (o.crc_ok ? "ok" : "bad") << "\n";
    }
  }
}

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  DumpOptions options;
  std::string path;
  for (const std::string& a : arguments) {
    if (a == "--objects") options.objects = true;
    else if (a == "--json") options.json = true;
    else if (a.starts_with("--")) {
      err << "Unknown option \"" << a << "\"\nusage: korvaine-dwg-dump FILE [--objects] [--json]\n";
      return 2;
    } else if (path.empty()) path = a;
    else {
      err << "usage: korvaine-dwg-dump FILE [--objects] [--json]\n";
      return 2;
    }
  }
  if (path.empty()) {
    err << "usage: korvaine-dwg-dump FILE [--objects] [--json]\n";
    return 2;
  }
  auto document = dwg::read_dwg_file(path);
  if (!document.ok()) {
    err << "could not read DWG: " << document.error() << "\n";
    return 1;
  }
  write_dump(*document, options, out);
  return 0;
}

}  // namespace korvaine::dwg_dump
