// The invariant check run after every successful USD read: whatever leaves a reader holds
// well-formed paths, values of their declared types, UTF-8 text and indices in range. Returns
// the first broken rule as text, or an empty string. Test code only.
#pragma once

#include <cmath>
#include <set>
#include <string>

#include "formats/usd/layer.h"
#include "formats/usd/stage.h"
#include "libs/base/text.h"

namespace korvaine::test_support {

using namespace korvaine::usd;

inline std::string check_value(const Value& value, const ValueType* declared, bool is_array) {
  // Blocks, and binary types the model lacks (kept with their type number), stand for any type.
  if (value.is_block() || value.unsupported_type() != 0) return {};
  if (value.is_empty()) return "empty value";
  if (declared != nullptr && (value.type() != declared || value.is_array() != is_array)) {
    return "value of type " + value.type_name() + " where " + std::string(declared->name) + (is_array ? "[]" : "") +
           " is declared";
  }
  const ValueType& type = *value.type();
  if (type.is_text() || type.kind == ScalarKind::path) {
    for (std::size_t i = 0; i < value.element_count(); ++i) {
      if (!base::is_valid_utf8(value.text_at(i))) return "text that is not UTF-8";
    }
  }
  if (type.is_numeric() && value.element_count() > 0 && value.numeric_data() == nullptr) return "numeric value without data";
  if (const Dictionary* dict = value.as_dictionary()) {
    for (const auto& [key, entry] : *dict) {
      if (!base::is_valid_utf8(key)) return "dictionary key that is not UTF-8";
      if (auto problem = check_value(entry, nullptr, false); !problem.empty()) return problem;
    }
  }
  for (const Value& item : value.list_items()) {
    if (auto problem = check_value(item, nullptr, false); !problem.empty()) return problem;
  }
  return {};
}

inline std::string check_metadata(const Metadata& entries) {
  for (const MetadataEntry& entry : entries) {
    if (!base::is_valid_utf8(entry.key)) return "metadata key that is not UTF-8";
    if (auto problem = check_value(entry.value, nullptr, false); !problem.empty()) return entry.key + ": " + problem;
  }
  return {};
}

inline std::string check_layer(const Layer& layer) {
  std::set<std::string> paths;
  for (const PrimSpec& prim : layer.prims) {
    auto parsed = Path::parse(prim.path.text());
    if (!parsed.ok() || !prim.path.is_absolute()) return "malformed prim path " + prim.path.text();
    if (!paths.insert(prim.path.text()).second) return "duplicate prim path " + prim.path.text();
    if (!prim.path.is_variant_selection() && prim.path.name() != prim.name) return "name differs from path " + prim.path.text();
    if (!base::is_valid_utf8(prim.type_name) || !base::is_valid_utf8(prim.doc)) return "prim text not UTF-8";
    for (std::uint32_t child : prim.children) {
      if (child >= layer.prims.size()) return "child index out of range in " + prim.path.text();
      if (!(layer.prims[child].path == prim.path.append_child(layer.prims[child].name))) return "child path mismatch";
    }
    for (const VariantSetSpec& set : prim.variant_sets) {
      for (const VariantSpec& variant : set.variants) {
        if (variant.prim >= layer.prims.size()) return "variant index out of range";
        if (!(layer.prims[variant.prim].path == prim.path.append_variant_selection(set.name, variant.name))) {
          return "variant path mismatch";
        }
      }
    }
    for (const AttributeSpec& attribute : prim.attributes) {
      const std::string where = prim.path.text() + "." + attribute.name;
      if (attribute.type == nullptr || !is_property_name(attribute.name)) return "bad attribute " + where;
      if (attribute.default_value) {
        if (auto problem = check_value(*attribute.default_value, attribute.type, attribute.is_array); !problem.empty()) {
          return where + ": " + problem;
        }
      }
      for (std::size_t i = 0; i < attribute.time_samples.size(); ++i) {
        const TimeSample& sample = attribute.time_samples[i];
        if (!std::isfinite(sample.time)) return where + ": non-finite sample time";
        if (i > 0 && !(attribute.time_samples[i - 1].time < sample.time)) return where + ": samples out of order";
        if (auto problem = check_value(sample.value, attribute.type, attribute.is_array); !problem.empty()) {
          return where + ": " + problem;
        }
      }
      for (const auto& [kind, target] : attribute.connections.entries) {
        if (!target.is_absolute() || !target.is_property()) return where + ": bad connection " + target.text();
      }
      if (auto problem = check_metadata(attribute.other); !problem.empty()) return where + ": " + problem;
    }
    for (const RelationshipSpec& rel : prim.relationships) {
      if (!is_property_name(rel.name)) return "bad relationship name";
      for (const auto& [kind, target] : rel.targets.entries) {
        if (!target.is_absolute()) return "relative relationship target " + target.text();
      }
      if (auto problem = check_metadata(rel.other); !problem.empty()) return problem;
    }
    if (auto problem = check_metadata(prim.other); !problem.empty()) return prim.path.text() + ": " + problem;
  }
  for (std::uint32_t root : layer.root_prims) {
    if (root >= layer.prims.size() || !(layer.prims[root].path.parent().is_absolute_root())) return "bad root prim";
  }
  return check_metadata(layer.metadata.other);
}

// Every layer of the stack, then the composed tree: parents and children agree.
inline std::string check_stage(const Stage& stage) {
  for (const StageLayer& entry : stage.layers()) {
    if (auto problem = check_layer(*entry.layer); !problem.empty()) return problem;
  }
  std::size_t visited = 0;
  const PrimPredicate all = [](const Prim&) { return true; };
  for (const Prim& prim : stage.traverse(all)) {
    ++visited;
    auto parent = prim.parent();
    if (!parent || !(parent->path() == prim.path().parent())) return "parent mismatch at " + prim.path().text();
    if (prim.opinions().empty()) return "prim without opinions " + prim.path().text();
    if (prim.is_defined() && !parent->is_defined()) return "defined under an undefined parent";
  }
  if (visited + 1 != stage.prim_count()) return "traversal missed prims";
  return {};
}

}  // namespace korvaine::test_support
