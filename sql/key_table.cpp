/*
 * Gives each distinct key, a row of width() slots, a group number in order of first appearance. A
 * probe first goes through a hash table of the exact forms seen so far, the variants, and a hit
 * ends there. On a miss, if some column's order is not plain bytes, the set ordered_ is searched
 * by collation, and a match adds a variant to the group found. Otherwise a new group is made.
 */
#include "key_table.h"

#include <functional>

namespace tabulon::sql {

KeyTable::KeyTable(std::vector<TextOrder *> orders)
    : orders_(std::move(orders)), slots_(64, 0), probe16_(orders_.size()), ordered_(Less{this}) {
  for (const TextOrder *o : orders_) collated_ = collated_ || !o->is_bytes();
}

uint64_t KeyTable::hash(const Slot *key) const {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < width(); ++i) {
    const Slot &s = key[i];
    uint64_t v;
    switch (s.type) {
      case ValueType::Null: v = 0x51ED27u; break;
      case ValueType::Integer: v = static_cast<uint64_t>(s.integer) * 0xFF51AFD7ED558CCDull; break;
      default: v = std::hash<std::string_view>()(s.text) ^ 0x2545F4914F6CDD1Dull; break;
    }
    h = (h ^ v) * 0x100000001B3ull;
    // The multiply carries only towards higher bits, while find_exact picks its slot from the low
    // ones, so high bits are folded back down.
    h ^= h >> 29;
  }
  return h;
}

// Two nulls count as equal; integer 1 and text '1' do not, since the types must match.
bool KeyTable::exact_equal(const Slot *a, const Slot *b) const {
  for (size_t i = 0; i < width(); ++i) {
    if (a[i].type != b[i].type) return false;
    if (a[i].type == ValueType::Integer && a[i].integer != b[i].integer) return false;
    if (a[i].type == ValueType::Text && a[i].text != b[i].text) return false;
  }
  return true;
}

// Slots hold the variant plus one, so 0 marks an empty slot and ends the search. The loop
// terminates because add_variant keeps slots free.
uint32_t KeyTable::find_exact(const Slot *probe, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const uint32_t v = slots_[i];
    if (v == 0) return kProbe;
    if (variantHash_[v - 1] == h && exact_equal(variants_.data() + (v - 1) * width(), probe)) {
      return v - 1;
    }
  }
}

void KeyTable::insert_exact(uint32_t variant) {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(variantHash_[variant]) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = variant + 1;
}

uint32_t KeyTable::add_variant(const Slot *probe, uint64_t h, uint32_t group) {
  const auto variant = static_cast<uint32_t>(variantGroup_.size());
  for (size_t i = 0; i < width(); ++i) {
    Slot s = probe[i];
    if (s.type == ValueType::Text) s = Slot::of_text(texts_.add(s.text), true);
    variants_.push_back(s);
  }
  variantHash_.push_back(h);
  variantGroup_.push_back(group);
  // Keeps the table under half full: the 32nd variant gives 33 * 2 = 66 > 64, so 64 slots become
  // 128. Doubling keeps the size a power of two, which the masks need. The rebuild reuses the
  // stored hashes and already includes the new variant.
  if ((variantGroup_.size() + 1) * 2 > slots_.size()) {
    std::vector<uint32_t>(slots_.size() * 2, 0).swap(slots_);
    for (uint32_t v = 0; v < variantGroup_.size(); ++v) insert_exact(v);
  } else {
    insert_exact(variant);
  }
  return variant;
}

void KeyTable::prepare_probe(const Slot *probe) {
  probe_ = probe;
  for (size_t i = 0; i < width(); ++i) {
    if (orders_[i]->is_bytes() || !orders_[i]->wants_utf16() || probe[i].type != ValueType::Text) continue;
    std::u16string &buf = probe16_[i];
    // UTF-16 never needs more units than UTF-8 has bytes, so this is room enough; the next resize
    // trims to the units written.
    if (buf.size() < probe[i].text.size()) buf.resize(probe[i].text.size());
    buf.resize(utf8_to_utf16_into(probe[i].text, buf.data()));
  }
}

// kProbe stands for the key last given to prepare_probe, which must therefore run before a search
// with it.
int KeyTable::compare_groups(uint32_t a, uint32_t b) const {
  const Slot *ka = a == kProbe ? probe_ : key(a);
  const Slot *kb = b == kProbe ? probe_ : key(b);
  for (size_t i = 0; i < width(); ++i) {
    const Slot &x = ka[i];
    const Slot &y = kb[i];
    int c;
    if (x.type != y.type) {
      c = static_cast<int>(x.type) < static_cast<int>(y.type) ? -1 : 1;
    } else if (x.type == ValueType::Null) {
      c = 0;
    } else if (x.type == ValueType::Integer) {
      c = x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
    } else if (orders_[i]->is_bytes()) {
      c = compare_bytes(x.text, y.text);
    } else if (orders_[i]->wants_utf16()) {
      const std::u16string_view u = a == kProbe ? std::u16string_view(probe16_[i]) : group16_[a * width() + i];
      const std::u16string_view v = b == kProbe ? std::u16string_view(probe16_[i]) : group16_[b * width() + i];
      c = orders_[i]->compare_prepared(u.data(), u.size() * 2, v.data(), v.size() * 2);
    } else {
      c = orders_[i]->compare_prepared(x.text.data(), x.text.size(), y.text.data(), y.text.size());
    }
    if (c != 0) return c;
  }
  return 0;
}

bool KeyTable::find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error) {
  const uint64_t h = hash(probe);
  const uint32_t exact = find_exact(probe, h);
  if (exact != kProbe) {
    *group = variantGroup_[exact];
    *inserted = false;
    return true;
  }
  if (collated_) {
    for (TextOrder *o : orders_) {
      // A failed refresh returns before the table has changed.
      if (!o->refresh(error)) return false;
    }
    prepare_probe(probe);
    auto it = ordered_.find(kProbe);
    if (it != ordered_.end()) {
      // Equal under the collation, new in its bytes: remembered, so that the
      // next row with these bytes needs no collator.
      add_variant(probe, h, *it);
      *group = *it;
      *inserted = false;
      return true;
    }
  }
  const auto g = static_cast<uint32_t>(groupFirst_.size());
  groupFirst_.push_back(add_variant(probe, h, g));
  if (collated_) {
    for (size_t i = 0; i < width(); ++i) {
      std::u16string_view form;
      const Slot &s = key(g)[i];
      if (!orders_[i]->is_bytes() && orders_[i]->wants_utf16() && s.type == ValueType::Text) {
        form = texts16_.add(probe16_[i]);
      }
      // Pushed for every column, empty where no UTF-16 is used, so that a * width() + i finds the
      // right form.
      group16_.push_back(form);
    }
    // Comes last, because ordering g against other groups needs its key and UTF-16 forms in place.
    ordered_.insert(g);
  }
  *group = g;
  *inserted = true;
  return true;
}

}  // namespace tabulon::sql
