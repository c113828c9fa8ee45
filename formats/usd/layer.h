// One USD layer as read from a file: its metadata and its specs (prims, attributes,
// relationships, variant sets), whatever the file format. Plain data owned by the Layer; the
// readers guarantee that every path is well formed, every value has its declared type, every
// text is UTF-8, every index is in range and names are unique among their siblings. Metadata
// that nothing composes yet is kept in `other` lists in authored order. Safe to share
// read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/usd/list_op.h"
#include "formats/usd/usd_path.h"
#include "formats/usd/usd_value.h"

namespace korvaine::usd {

enum class Specifier : std::uint8_t { def, over, class_ };
enum class Variability : std::uint8_t { varying, uniform };

std::string_view specifier_name(Specifier specifier);  // "def", "over", "class"

// Time mapping of a sublayer or reference: stage time = layer time × scale + offset.
struct LayerOffset {
  double offset = 0.0;
  double scale = 1.0;
  friend bool operator==(const LayerOffset&, const LayerOffset&) = default;
};

struct SubLayer {
  std::string asset_path;  // as authored
  LayerOffset offset;
};

// A reference or payload: an asset (empty for an internal arc) and a prim path (empty for the
// target layer's default prim).
struct Reference {
  std::string asset_path;
  Path prim_path;
  LayerOffset offset;
  Dictionary custom_data;
  friend bool operator==(const Reference& a, const Reference& b) {
    return a.asset_path == b.asset_path && a.prim_path == b.prim_path && a.offset == b.offset;
  }
};

// Metadata without a field of its own; `op` is set for list-edited entries
// ("prepend foo = [...]").
struct MetadataEntry {
  std::string key;
  Value value;
  std::optional<ListOpKind> op;
};
using Metadata = std::vector<MetadataEntry>;

struct TimeSample {
  double time = 0.0;  // in this layer's time codes
  Value value;        // may be a block
};

struct AttributeSpec {
  std::string name;                     // "points", "primvars:st"
  const ValueType* type = nullptr;      // never null
  bool is_array = false;
  bool custom = false;
  Variability variability = Variability::varying;
  std::optional<Value> default_value;   // a block for "= None"
  std::vector<TimeSample> time_samples; // sorted by time, times unique and finite
  bool has_time_samples = false;        // a ".timeSamples" opinion, possibly empty
  ListOp<Path> connections;             // absolute property paths
  std::optional<std::string> interpolation;
  std::optional<std::int32_t> element_size;
  std::string doc;
  Metadata other;

  std::string type_name() const { return std::string(type->name) + (is_array ? "[]" : ""); }
};

struct RelationshipSpec {
  std::string name;
  bool custom = false;
  Variability variability = Variability::varying;
  ListOp<Path> targets;  // absolute prim or property paths
  std::string doc;
  Metadata other;
};

struct VariantSpec {
  std::string name;
  std::uint32_t prim = 0;  // the PrimSpec holding the variant's contents ("/A{set=name}")
};

struct VariantSetSpec {
  std::string name;
  std::vector<VariantSpec> variants;
};

struct PrimSpec {
  Path path;  // absolute; "/A{set=v}" for the contents of a variant
  std::string name;
  Specifier specifier = Specifier::over;
  std::string type_name;  // empty when untyped
  std::optional<bool> active;
  std::optional<bool> instanceable;
  std::optional<std::string> kind;
  ListOp<std::string> api_schemas;
  ListOp<Reference> references;
  ListOp<Reference> payload;
  ListOp<Path> inherits;
  ListOp<Path> specializes;
  ListOp<std::string> variant_set_names;
  std::vector<std::pair<std::string, std::string>> variant_selections;  // set → variant
  std::vector<std::uint32_t> children;           // PrimSpec indices, authored order
  std::optional<std::vector<std::string>> child_order;     // "reorder nameChildren"
  std::optional<std::vector<std::string>> property_order;  // "reorder properties"
  std::vector<AttributeSpec> attributes;
  std::vector<RelationshipSpec> relationships;
  std::vector<VariantSetSpec> variant_sets;
  std::string doc;
  Metadata other;

  const AttributeSpec* find_attribute(std::string_view attribute) const;
  const RelationshipSpec* find_relationship(std::string_view relationship) const;
};

struct LayerMetadata {
  std::optional<std::string> default_prim;
  std::optional<std::string> up_axis;
  std::optional<double> start_time_code;
  std::optional<double> end_time_code;
  std::optional<double> time_codes_per_second;
  std::optional<double> frames_per_second;
  std::optional<double> meters_per_unit;
  std::vector<SubLayer> sub_layers;
  std::string doc;
  Metadata other;
};

struct Layer {
  std::string identifier;  // what the layer was opened as (file path text or package entry)
  LayerMetadata metadata;
  std::vector<PrimSpec> prims;             // every prim spec, variant contents included
  std::vector<std::uint32_t> root_prims;   // top-level prims, authored order
  std::optional<std::vector<std::string>> root_order;  // "reorder rootPrims"

  // The prim spec at `path`, or null. Built lazily over all prims; not thread-safe while the
  // index is first built (call `build_index` before sharing).
  const PrimSpec* find_prim(const Path& path) const;
  void build_index() const;
  // Hands over an index a reader already built (path text → prim index, every prim).
  void set_index(std::unordered_map<std::string, std::uint32_t> index) {
    index_ = std::move(index);
    indexed_ = true;
  }

 private:
  mutable std::unordered_map<std::string, std::uint32_t> index_;
  mutable bool indexed_ = false;
};

}  // namespace korvaine::usd
