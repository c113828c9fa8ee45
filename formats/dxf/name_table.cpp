/*
 * Interns names: `intern` first asks `find`, and only a new name is copied by `keep` into heap
 * blocks, lowercased into a key and appended as an entry whose index is its id. Two hash tables
 * with linear probing hold ids only and compare texts through `entries_`. Blocks never move or
 * shrink while the table holds them, so the entries' views stay valid as the vectors grow.
 */
#include "formats/dxf/name_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "libs/base/text.h"

namespace korvaine::dxf {
namespace {

// Most drawings name a few dozen layers and styles; a file of many blocks fills a block of
// this size with a hundred or so names at a time.
constexpr std::size_t block_size = 4096;

}  // namespace

NameTable::NameTable(std::initializer_list<std::string_view> seeds) {
  for (std::string_view seed : seeds) intern(seed);
}

NameTable::NameTable(const NameTable& other) {
  entries_.reserve(other.entries_.size());
  for (const Entry& entry : other.entries_) intern(entry.name);
}

// The views point into heap blocks, which move with the vector that owns them; the moved-from
// table is left empty so that it never writes into a block it no longer owns.
NameTable::NameTable(NameTable&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      free_size_(std::exchange(other.free_size_, 0)),
      entries_(std::move(other.entries_)),
      by_name_(std::move(other.by_name_)),
      by_key_(std::move(other.by_key_)) {
  // With the lookups empty too, `find` on the moved-from table returns nothing and the next
  // `intern` starts again at 16 slots.
  other.blocks_.clear();
  other.entries_.clear();
  other.by_name_.clear();
  other.by_key_.clear();
}

NameTable& NameTable::operator=(const NameTable& other) {
  // The copy is complete before the move assignment replaces anything, so an allocation failure
  // leaves this table as it was.
  if (this != &other) *this = NameTable(other);
  return *this;
}

NameTable& NameTable::operator=(NameTable&& other) noexcept {
  if (this != &other) {
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    free_size_ = std::exchange(other.free_size_, 0);
    entries_ = std::move(other.entries_);
    by_name_ = std::move(other.by_name_);
    by_key_ = std::move(other.by_key_);
    other.blocks_.clear();
    other.entries_.clear();
    other.by_name_.clear();
    other.by_key_.clear();
  }
  return *this;
}

NameTable::~NameTable() = default;

std::string_view NameTable::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > free_size_) {
    // A text longer than a block gets one of exactly its size. The rest of the previous block
    // stays unused: with 96 bytes left, a 100-byte name opens a new block.
    const std::size_t size = std::max(block_size, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    free_ = blocks_.back().get();
    free_size_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view kept(free_, text.size());
  free_ += text.size();
  free_size_ -= text.size();
  return kept;
}

std::size_t NameTable::name_slot(std::string_view text) const {
  const std::size_t mask = by_name_.size() - 1;
  // The mask works because the size is a power of two, and probing ends because `grow_lookups`
  // leaves at least half the slots empty.
  std::size_t slot = std::hash<std::string_view>{}(text) & mask;
  while (by_name_[slot] != no_id && entries_[by_name_[slot]].name != text) slot = (slot + 1) & mask;
  return slot;
}

std::size_t NameTable::key_slot(std::string_view text) const {
  const std::size_t mask = by_key_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(text) & mask;
  while (by_key_[slot] != no_id && entries_[by_key_[slot]].key != text) slot = (slot + 1) & mask;
  return slot;
}

void NameTable::grow_lookups() {
  // With 16 slots, the eighth entry still fits (2 * 8 = 16); the ninth doubles the tables to 32.
  if (2 * (entries_.size() + 1) <= by_name_.size()) return;
  const std::size_t size = std::max<std::size_t>(16, 2 * by_name_.size());
  by_name_.assign(size, no_id);
  by_key_.assign(size, no_id);
  for (NameId id = 0; id < entries_.size(); ++id) {
    by_name_[name_slot(entries_[id].name)] = id;
    // Only the first entry of a key goes in, so `key_id` values survive the rebuild.
    if (entries_[id].key_id == id) by_key_[key_slot(entries_[id].key)] = id;
  }
}

NameId NameTable::intern(std::string_view name) {
  if (auto found = find(name)) return *found;
  grow_lookups();
  const auto id = static_cast<NameId>(entries_.size());
  Entry entry;
  entry.name = keep(name);
  const std::string lowered = base::ascii_lowercase(name);
  entry.key = lowered == name ? entry.name : keep(lowered);
  // If "Walls" has id 5, "WALLS" as id 6 finds 5 under "walls" and takes it as its `key_id`. The
  // reference stays valid because the tables have already grown.
  NameId& first = by_key_[key_slot(entry.key)];
  if (first == no_id) first = id;
  entry.key_id = first;
  entries_.push_back(entry);
  by_name_[name_slot(entry.name)] = id;
  return id;
}

std::optional<NameId> NameTable::find(std::string_view name) const {
  // Without slots the mask in `name_slot` would wrap around and index an empty vector.
  if (by_name_.empty()) return std::nullopt;
  const NameId id = by_name_[name_slot(name)];
  if (id == no_id) return std::nullopt;
  return id;
}

}  // namespace korvaine::dxf
