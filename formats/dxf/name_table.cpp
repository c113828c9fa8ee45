#include "formats/dxf/name_table.h"

#include "libs/base/text.h"

namespace korvaine::dxf {

NameTable::NameTable(std::initializer_list<std::string_view> seeds) {
  for (std::string_view seed : seeds) intern(seed);
}

NameId NameTable::intern(std::string_view name) {
  if (auto found = by_name_.find(name); found != by_name_.end()) return found->second;
  const auto id = static_cast<NameId>(names_.size());
  std::string key = base::ascii_lowercase(name);
  auto [at, added] = by_key_.try_emplace(key, id);
  names_.emplace_back(name);
  key_ids_.push_back(at->second);
  keys_.push_back(std::move(key));
  by_name_.emplace(names_.back(), id);
  return id;
}

std::optional<NameId> NameTable::find(std::string_view name) const {
  auto found = by_name_.find(name);
  if (found == by_name_.end()) return std::nullopt;
  return found->second;
}

}  // namespace korvaine::dxf
