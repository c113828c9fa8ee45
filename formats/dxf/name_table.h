// The names of one kind that a drawing uses (layers, linetypes, text styles or blocks), each
// stored once: records hold a 32-bit `NameId` instead of the text. Every entry keeps the name
// as written and its ASCII-lowercased key; names that differ only in ASCII case are distinct
// entries sharing one key, and `key_id` maps every entry to the first entry of its key, so that
// the case-insensitive lookups of DXF compare indices instead of texts.
//
// The bytes of every name live once in the table's own blocks (a key only when it differs from
// its name), and both lookups are open-addressed tables of ids over them, so a name costs its
// length and a few words.
//
// A table starts with its seed names (the defaults of the records that refer to it) at ids
// 0, 1, .... Plain data with value semantics; reading is safe from any thread, interning is not.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvaine::dxf {

using NameId = std::uint32_t;

class NameTable {
 public:
  NameTable(std::initializer_list<std::string_view> seeds = {});
  // A copy interns the names again in id order, so it gives every name the same id and key id.
  NameTable(const NameTable& other);
  NameTable(NameTable&& other) noexcept;
  NameTable& operator=(const NameTable& other);
  NameTable& operator=(NameTable&& other) noexcept;
  ~NameTable();

  // The id of `name` (exact bytes), added at the end when new.
  NameId intern(std::string_view name);
  // The id of an existing exact name.
  std::optional<NameId> find(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  std::string_view name(NameId id) const { return entries_[id].name; }
  std::string_view key(NameId id) const { return entries_[id].key; }
  // The first entry with the same key: equal for two names exactly when they are equal
  // ignoring ASCII case.
  NameId key_id(NameId id) const { return entries_[id].key_id; }

 private:
  struct Entry {
    std::string_view name;
    std::string_view key;  // views `name` when lowercasing leaves it unchanged
    NameId key_id = 0;
  };
  // A lasting copy of `text` in the table's blocks.
  std::string_view keep(std::string_view text);
  // The slot of `text` in `slots` (by the entries' names or keys): the one holding its id, or
  // the empty one where it would go. `slots` is not empty.
  std::size_t name_slot(std::string_view text) const;
  std::size_t key_slot(std::string_view text) const;
  // Doubles both lookup tables when another entry would fill more than half of them.
  void grow_lookups();

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  std::size_t free_size_ = 0;
  std::vector<Entry> entries_;
  // Ids by name and, for the first entry of each key, by key; `no_id` marks an empty slot.
  // Both have the same power-of-two size.
  static constexpr NameId no_id = ~NameId{0};
  std::vector<NameId> by_name_;
  std::vector<NameId> by_key_;
};

}  // namespace korvaine::dxf
