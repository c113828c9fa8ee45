#include "formats/usd/layer.h"

namespace korvaine::usd {

std::string_view specifier_name(Specifier specifier) {
  switch (specifier) {
    case Specifier::def: return "def";
    case Specifier::over: return "over";
    case Specifier::class_: return "class";
  }
  return "over";
}

const AttributeSpec* PrimSpec::find_attribute(std::string_view attribute) const {
  for (const AttributeSpec& spec : attributes) {
    if (spec.name == attribute) return &spec;
  }
  return nullptr;
}

const RelationshipSpec* PrimSpec::find_relationship(std::string_view relationship) const {
  for (const RelationshipSpec& spec : relationships) {
    if (spec.name == relationship) return &spec;
  }
  return nullptr;
}

void Layer::build_index() const {
  if (indexed_) return;
  index_.reserve(prims.size());
  for (std::uint32_t i = 0; i < prims.size(); ++i) index_.emplace(prims[i].path.text(), i);
  indexed_ = true;
}

const PrimSpec* Layer::find_prim(const Path& path) const {
  build_index();
  auto it = index_.find(path.text());
  return it == index_.end() ? nullptr : &prims[it->second];
}

}  // namespace korvaine::usd
