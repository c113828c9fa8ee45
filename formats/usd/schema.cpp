#include "formats/usd/schema.h"

#include <string>
#include <vector>

namespace korvaine::usd {
namespace {

struct SchemaRow {
  std::string_view name;
  std::string_view base;  // empty for the root of the hierarchy
};

constexpr SchemaRow schema_rows[] = {
    {"Typed", ""},
    {"Imageable", "Typed"},
    {"Xformable", "Imageable"},
    {"Xform", "Xformable"},
    {"Scope", "Imageable"},
    {"Boundable", "Xformable"},
    {"Gprim", "Boundable"},
    {"PointBased", "Gprim"},
    {"Mesh", "PointBased"},
    {"GeomSubset", "Typed"},
    {"NodeGraph", "Typed"},
    {"Material", "NodeGraph"},
    {"Shader", "Typed"},
    {"SkelRoot", "Boundable"},
    {"Skeleton", "Boundable"},
    {"SkelAnimation", "Typed"},
    {"NonboundableLightBase", "Xformable"},
    {"BoundableLightBase", "Boundable"},
    {"DistantLight", "NonboundableLightBase"},
    {"SphereLight", "BoundableLightBase"},
};

struct FallbackRow {
  std::string_view schema;
  std::string_view attribute;
  Value value;
};

const std::vector<FallbackRow>& fallback_rows() {
  static const std::vector<FallbackRow> rows = {
      {"Imageable", "visibility", Value::of_token("inherited")},
      {"Gprim", "orientation", Value::of_token("rightHanded")},
      {"Gprim", "doubleSided", Value::of_bool(false)},
      {"GeomSubset", "elementType", Value::of_token("face")},
  };
  return rows;
}

const SchemaRow* find_row(std::string_view name) {
  for (const SchemaRow& row : schema_rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

bool schema_is_a(std::string_view type_name, std::string_view schema) {
  if (type_name.empty()) return false;
  if (type_name == schema) return true;
  for (const SchemaRow* row = find_row(type_name); row != nullptr && !row->base.empty(); row = find_row(row->base)) {
    if (row->base == schema) return true;
  }
  return false;
}

const Value* schema_fallback(std::string_view type_name, std::string_view attribute) {
  for (const FallbackRow& row : fallback_rows()) {
    if (row.attribute == attribute && schema_is_a(type_name, row.schema)) return &row.value;
  }
  return nullptr;
}

}  // namespace korvaine::usd
