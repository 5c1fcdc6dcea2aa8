/*
 * Assigns each key to a group in two stages. exact_ first maps the key's bytes to a variant, and a
 * variant seen before yields its group from variantGroup_ at once. A new one is hashed with
 * group_hash, looked up in index_ with same_group as the test, and joins the group found or starts
 * the next one.
 */
#include "collated_groups.h"

namespace tabulon::sql {

uint64_t group_hash(const Slot *key, const std::vector<GroupColumn> &columns) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Slot &s = key[i];
    uint64_t v;
    switch (s.type) {
      case ValueType::Null: v = 0x51ED27u; break;
      case ValueType::Integer: v = static_cast<uint64_t>(s.integer) * 0xFF51AFD7ED558CCDull; break;
      default:
        // Texts that same_group calls equal must hash alike even when their bytes differ, so a
        // collated column cannot use the byte hash.
        v = (columns[i].key ? columns[i].key->hash(s.text) : hash_bytes(s.text.data(), s.text.size())) ^
            0x2545F4914F6CDD1Dull;
        break;
    }
    h = (h ^ v) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  return h;
}

bool same_group(const Slot *a, const Slot *b, const std::vector<GroupColumn> &columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (a[i].type != b[i].type) return false;
    if (a[i].type == ValueType::Integer && a[i].integer != b[i].integer) return false;
    // Equal bytes settle a text without the callback; in a column with no collator, differing
    // bytes settle it too.
    if (a[i].type != ValueType::Text || a[i].text == b[i].text) continue;
    if (!columns[i].key || columns[i].order->compare_utf8(a[i].text, b[i].text) != 0) return false;
  }
  return true;
}

void GroupIndex::place(const Bucket &b) {
  const size_t mask = buckets_.size() - 1;
  size_t i = static_cast<size_t>(b.hash) & mask;
  while (buckets_[i].group != 0) i = (i + 1) & mask;
  buckets_[i] = b;
}

void GroupIndex::insert(uint64_t h, size_t group) {
  // Kept at most half full, so that a probe in find or place reaches an empty bucket and ends:
  // with 64 buckets, the 33rd insert doubles them. Doubling also keeps the size a power of two,
  // which the mask needs.
  if ((used_ + 1) * 2 > buckets_.size()) {
    std::vector<Bucket> old(buckets_.size() * 2);
    old.swap(buckets_);
    for (const Bucket &b : old) {
      if (b.group != 0) place(b);
    }
  }
  place(Bucket{h, group + 1});
  ++used_;
}

std::vector<TextOrder *> CollatedGroups::byte_orders(std::vector<TextOrder> &orders) {
  std::vector<TextOrder *> out;
  for (TextOrder &o : orders) out.push_back(&o);
  return out;
}

// exact_ is handed pointers to the elements of bytes_, so bytes_ must be declared before it and
// never resized.
CollatedGroups::CollatedGroups(std::vector<GroupColumn> columns)
    : columns_(std::move(columns)), bytes_(columns_.size()), exact_(byte_orders(bytes_)) {}

bool CollatedGroups::find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error) {
  size_t variant;
  bool newVariant;
  if (!exact_.find_or_insert(probe, &variant, &newVariant, error)) return false;
  *inserted = false;
  if (!newVariant) {
    *group = variantGroup_[variant];
    return true;
  }
  const Slot *stored = exact_.key(variant);
  const uint64_t h = group_hash(stored, columns_);
  size_t g = index_.find(h, [&](size_t candidate) { return same_group(key(candidate), stored, columns_); });
  if (g == SIZE_MAX) {
    g = groupVariant_.size();
    groupVariant_.push_back(static_cast<uint32_t>(variant));
    groupHash_.push_back(h);
    index_.insert(h, g);
    *inserted = true;
  }
  // Each new variant adds one entry, so variant numbers index this list. Under a collation that
  // ignores case, 'a' then 'A' make variants 0 and 1, both mapped to group 0.
  variantGroup_.push_back(static_cast<uint32_t>(g));
  *group = g;
  return true;
}

}  // namespace tabulon::sql
