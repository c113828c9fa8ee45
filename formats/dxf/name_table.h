// The names of one kind that a drawing uses (layers, linetypes, text styles or blocks), each
// stored once: records hold a 32-bit `NameId` instead of the text. Every entry keeps the name
// as written and its ASCII-lowercased key; names that differ only in ASCII case are distinct
// entries sharing one key, and `key_id` maps every entry to the first entry of its key, so that
// the case-insensitive lookups of DXF compare indices instead of texts.
//
// A table starts with its seed names (the defaults of the records that refer to it) at ids
// 0, 1, .... Plain data with value semantics; reading is safe from any thread, interning is not.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvaine::dxf {

using NameId = std::uint32_t;

class NameTable {
 public:
  NameTable(std::initializer_list<std::string_view> seeds = {});

  // The id of `name` (exact bytes), added at the end when new.
  NameId intern(std::string_view name);
  // The id of an existing exact name.
  std::optional<NameId> find(std::string_view name) const;

  std::size_t size() const { return names_.size(); }
  std::string_view name(NameId id) const { return names_[id]; }
  std::string_view key(NameId id) const { return keys_[id]; }
  // The first entry with the same key: equal for two names exactly when they are equal
  // ignoring ASCII case.
  NameId key_id(NameId id) const { return key_ids_[id]; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::vector<std::string> names_;
  std::vector<std::string> keys_;
  std::vector<NameId> key_ids_;
  std::unordered_map<std::string, NameId, Hash, std::equal_to<>> by_name_;
  std::unordered_map<std::string, NameId, Hash, std::equal_to<>> by_key_;
};

}  // namespace korvaine::dxf
