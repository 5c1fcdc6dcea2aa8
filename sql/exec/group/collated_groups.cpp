/*
 * Finds or makes the group of a key in two steps: by the hash of its exact bytes among the forms
 * already kept, then by the hash of its collation keys, with same_group() settling collisions.
 * Both forms of find_or_insert() go through find_or_insert_with(), which also feeds the repeat
 * window that turns the byte look-up on and off. After freeze() nothing is stored or counted, and
 * the const find() reads the same tables with the caller's own collators.
 */
#include "sql/exec/group/collated_groups.h"

namespace tabulon::sql {

bool open_group_columns(const std::vector<TextOrder *> &orders, const std::vector<const CollationInfo *> &infos,
                        std::vector<std::unique_ptr<CollationKey>> *keys, std::vector<GroupColumn> *columns,
                        std::string *error) {
  for (size_t c = 0; c < orders.size(); ++c) {
    GroupColumn column{orders[c], nullptr};
    if (infos[c]) {
      // Each collator sits behind its own pointer, so the addresses given to columns stay valid
      // while *keys grows. On failure both outputs keep what was added before it.
      keys->push_back(std::make_unique<CollationKey>());
      if (!keys->back()->open(*infos[c], error)) return false;
      column.key = keys->back().get();
    }
    columns->push_back(column);
  }
  return true;
}

uint64_t group_hash(const Slot *key, const std::vector<GroupColumn> &columns) {
  return key_hash(key, columns.size(), [&](size_t i, std::string_view text) {
    return columns[i].key ? columns[i].key->hash(text) : hash_bytes(text.data(), text.size());
  });
}

bool same_group(const Slot *a, const Slot *b, const std::vector<GroupColumn> &columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (is_number(a[i].type) && is_number(b[i].type)) {
      if (compare_numbers(a[i], b[i]) != 0) return false;
      continue;
    }
    if (a[i].type != b[i].type) return false;
    // Values of one type that are neither numbers nor text, such as two NULLs, count as equal here
    // without a further look.
    if (a[i].type != ValueType::Text || a[i].text == b[i].text) continue;
    if (!columns[i].key || columns[i].order->compare_utf8(a[i].text, b[i].text) != 0) return false;
  }
  return true;
}

CollatedGroups::CollatedGroups(std::vector<GroupColumn> columns)
    : columns_(std::move(columns)), byteOrders_(columns_.size()), variants_(columns_.size()) {
  // bytes_ points into byteOrders_, which therefore must keep its size from here on.
  for (TextOrder &o : byteOrders_) bytes_.push_back(GroupColumn{&o, nullptr});
}

// The group of an equal key, found by the hash of the collation key and
// told apart by the collations' compare callbacks; or a new one.
size_t CollatedGroups::find_or_make_group(const Slot *probe, uint64_t keyHash, bool *inserted) {
  size_t g = groups_.find(keyHash, [&](size_t candidate) { return same_group(key(candidate), probe, columns_); });
  *inserted = g == SIZE_MAX;
  if (*inserted) {
    g = groupVariant_.size();
    // The number is taken before the variant exists, so the caller must store the probe next,
    // before anything else is stored or key(g) is read.
    groupVariant_.push_back(static_cast<uint32_t>(variants_.size()));  // the variant made next
    groups_.insert(keyHash, g);
  }
  return g;
}

void CollatedGroups::count_row(bool repeat) {
  if (window_.row(repeat) && window_.change() && window_.looking()) variants_.index_all();
}

template <typename KeyHash>
void CollatedGroups::find_or_insert_with(const Slot *probe, uint64_t exactHash, KeyHash keyHash, size_t *group,
                                         bool *inserted) {
  if (frozen_) {
    *inserted = false;
    const size_t v = window_.looking() ? variants_.find(probe, exactHash) : SIZE_MAX;
    if (v != SIZE_MAX) {
      *group = variants_.group(v);
      return;
    }
    *group = groups_.find(keyHash(), [&](size_t candidate) { return same_group(key(candidate), probe, columns_); });
    return;
  }
  if (window_.looking()) {
    const size_t v = variants_.find(probe, exactHash);
    count_row(v != SIZE_MAX);
    if (v != SIZE_MAX) {
      *group = variants_.group(v);
      *inserted = false;
      return;
    }
    const size_t g = find_or_make_group(probe, keyHash(), inserted);
    // With a collation that ignores case, "a" makes group 0 and "A" misses by bytes, reaches group
    // 0 through its collation hash and is stored as a second form of it; the next "A" stops at the
    // byte look-up. The group's key stays "a".
    variants_.store(probe, exactHash, static_cast<uint32_t>(g));
    variants_.index_all();
    *group = g;
    return;
  }
  const size_t g = find_or_make_group(probe, keyHash(), inserted);
  // A repeat of the group's first bytes; other bytes are kept only when
  // they make the group.
  count_row(!*inserted && same_group(key(g), probe, bytes_));
  if (*inserted) variants_.store(probe, exactHash, static_cast<uint32_t>(g));
  *group = g;
}

size_t CollatedGroups::find(const Slot *probe, uint64_t exactHash, const std::vector<GroupColumn> &columns,
                            Slot *scratch) const {
  const size_t v = window_.looking() ? variants_.find(probe, exactHash) : SIZE_MAX;
  if (v != SIZE_MAX) return variants_.group(v);
  return groups_.find(group_hash(probe, columns), [&](size_t candidate) {
    return same_group(variants_.at(groupVariant_[candidate], scratch), probe, columns);
  });
}

bool CollatedGroups::find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error) {
  (void)error;
  find_or_insert_with(probe, group_hash(probe, bytes_), [&] { return group_hash(probe, columns_); }, group,
                      inserted);
  // A full miss in a frozen table is no error: it comes back as true with *group at SIZE_MAX.
  return true;
}

void CollatedGroups::find_or_insert(const Slot *probe, uint64_t exactHash, uint64_t keyHash, size_t *group,
                                    bool *inserted) {
  find_or_insert_with(probe, exactHash, [keyHash] { return keyHash; }, group, inserted);
}

}  // namespace tabulon::sql
