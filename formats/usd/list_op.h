// List editing of USD scene description: one opinion about a list (API schemas, targets,
// connections, references …) is either an explicit list that replaces whatever weaker
// opinions said, or a set of edits (delete, add, prepend, append, reorder) applied over the
// weaker result. Plain value; T needs ==.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace korvaine::usd {

enum class ListOpKind : unsigned char { explicit_items, added, prepended, appended, deleted, ordered };

template <class T>
struct ListOp {
  // An explicit list (possibly empty) replaces the weaker result; otherwise the entries are
  // edits. Entries keep each kind's items in authored order (one vector keeps the record small:
  // most specs have no list opinions at all).
  bool is_explicit = false;
  std::vector<std::pair<ListOpKind, T>> entries;

  bool has_opinion() const { return is_explicit || !entries.empty(); }

  std::vector<T> items(ListOpKind kind) const {
    std::vector<T> out;
    for (const auto& [k, item] : entries) {
      if (k == kind) out.push_back(item);
    }
    return out;
  }

  // Sets one kind of list; an explicit list drops the edits and an edit drops an explicit list,
  // as in a layer each statement replaces the previous one of its kind.
  void set(ListOpKind kind, std::vector<T> values) {
    if (kind == ListOpKind::explicit_items) {
      entries.clear();
      is_explicit = true;
    } else {
      if (is_explicit) entries.clear();
      is_explicit = false;
      std::erase_if(entries, [kind](const auto& entry) { return entry.first == kind; });
    }
    for (T& value : values) entries.emplace_back(kind, std::move(value));
  }

  // Applies this opinion over `list`, the result of the weaker opinions.
  void apply(std::vector<T>& list) const {
    if (is_explicit) {
      list.clear();
      for (const auto& entry : entries) add_unique(list, entry.second);
      return;
    }
    for (const T& item : items(ListOpKind::deleted)) list.erase(std::remove(list.begin(), list.end(), item), list.end());
    for (const T& item : items(ListOpKind::added)) add_unique(list, item);
    const std::vector<T> prepended = items(ListOpKind::prepended);
    if (!prepended.empty()) {
      std::vector<T> front;
      for (const T& item : prepended) add_unique(front, item);
      for (const T& item : front) list.erase(std::remove(list.begin(), list.end(), item), list.end());
      list.insert(list.begin(), front.begin(), front.end());
    }
    for (const T& item : items(ListOpKind::appended)) {
      list.erase(std::remove(list.begin(), list.end(), item), list.end());
      list.push_back(item);
    }
    const std::vector<T> ordered = items(ListOpKind::ordered);
    if (!ordered.empty()) reorder(list, ordered);
  }

 private:
  static void add_unique(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }

  // Items named in `ordered` move into that order, at the place of the first of them; the
  // others keep their places relative to the ordered block and to each other.
  static void reorder(std::vector<T>& list, const std::vector<T>& ordered) {
    std::vector<T> order;
    for (const T& item : ordered) {
      if (std::find(list.begin(), list.end(), item) != list.end()) add_unique(order, item);
    }
    if (order.empty()) return;
    std::vector<T> result;
    bool placed = false;
    for (const T& item : list) {
      const bool in_order = std::find(order.begin(), order.end(), item) != order.end();
      if (!in_order) {
        result.push_back(item);
      } else if (!placed) {
        result.insert(result.end(), order.begin(), order.end());
        placed = true;
      }
    }
    list = std::move(result);
  }
};

}  // namespace korvaine::usd
