#include "sql/exec/group/key_table.h"

#include <new>

#include "sql/collation/collation_key.h"

namespace tabulon::sql {

KeyTable::KeyTable(std::vector<TextOrder *> orders)
    : orders_(std::move(orders)), variants_(orders_.size()), probeForms_(orders_.size()),
      probe16_(orders_.size()), ordered_(Less{this}) {
  for (const TextOrder *o : orders_) collated_ = collated_ || !o->is_bytes();
}

uint64_t KeyTable::hash(const Slot *key) const {
  return key_hash(key, width(),
                  [](size_t, std::string_view text) { return hash_bytes(text.data(), text.size()); });
}

uint32_t KeyTable::find_exact(const Slot *probe, uint64_t h) const {
  const size_t v = variants_.find(probe, h);
  return v == SIZE_MAX ? kProbe : static_cast<uint32_t>(v);
}

uint32_t KeyTable::add_variant(const Slot *probe, uint64_t h, uint32_t group) {
  const uint32_t variant = variants_.store(probe, h, group);
  variants_.index_all();
  return variant;
}

size_t KeyTable::new_group(const Slot *probe, uint64_t h, bool indexed) {
  const auto g = static_cast<uint32_t>(groupFirst_.size());
  groupFirst_.push_back(indexed ? add_variant(probe, h, g) : variants_.store(probe, h, g));
  return g;
}

// A row taken without a look-up marks its hash in the filter; a mark already
// there is a (probable) repeat.
bool KeyTable::take_unlooked(uint64_t h) {
  const uint64_t bit = h >> (64 - kFilterBitsLog2);
  uint64_t &word = filter_[bit >> 6];
  const uint64_t mask = uint64_t{1} << (bit & 63);
  if (word & mask) return true;
  word |= mask;
  ++filterSet_;
  return false;
}

void KeyTable::end_window() {
  // The filter's own false hits: a window's rows times the share of bits set.
  const uint64_t falseHits = window_.looking() ? 0 : (window_.window_rows() * filterSet_) >> kFilterBitsLog2;
  if (!window_.change(falseHits)) return;
  if (!window_.looking()) {
    // Nearly every row made a group: stop looking up, with the keys so far
    // in the filter.
    filter_.assign(size_t{1} << (kFilterBitsLog2 - 6), 0);
    filterSet_ = 0;
    for (size_t v = 0; v < variants_.size(); ++v) take_unlooked(variants_.hash(v));
  } else {
    // Repeats came back: look up again, with every group in the hash.
    std::vector<uint64_t>().swap(filter_);
    variants_.index_all();
  }
}

void KeyTable::prepare_probe(const Slot *probe) {
  probe_ = probe;
  for (size_t i = 0; i < width(); ++i) {
    std::u16string_view form;
    if (!orders_[i]->is_bytes() && orders_[i]->wants_utf16() && probe[i].type == ValueType::Text) {
      std::u16string &buf = probe16_[i];
      if (buf.size() < probe[i].text.size()) buf.resize(probe[i].text.size());
      form = std::u16string_view(buf.data(), utf8_to_utf16_into(probe[i].text, buf.data()));
    }
    probeForms_[i] = key_form(probe[i], *orders_[i], form);
  }
}

int KeyTable::compare_groups(uint32_t a, uint32_t b) const {
  const KeyForm *fa = a == kProbe ? probeForms_.data() : forms_.data() + a * width();
  const KeyForm *fb = b == kProbe ? probeForms_.data() : forms_.data() + b * width();
  for (size_t i = 0; i < width(); ++i) {
    const int c = compare_key_forms(fa[i], fb[i], *orders_[i]);
    if (c != 0) return c;
  }
  return 0;
}

bool KeyTable::find_or_insert(const Slot *probe, size_t *group, bool *inserted, std::string *error) {
  return find_or_insert(probe, hash(probe), group, inserted, error);
}

void KeyTable::freeze() {
  frozen_ = true;
  window_.look();
  std::vector<uint64_t>().swap(filter_);
  mayRepeat_ = false;
  variants_.index_all();
}

bool KeyTable::find_or_insert(const Slot *probe, uint64_t h, size_t *group, bool *inserted, std::string *error) {
  if (mayRepeat_) {
    *inserted = true;
    bool repeat;
    if (!window_.looking()) {
      repeat = take_unlooked(h);
      *group = new_group(probe, h, false);
    } else if (const uint32_t exact = find_exact(probe, h); exact != kProbe) {
      *group = variants_.group(exact);
      *inserted = false;
      repeat = true;
    } else {
      *group = new_group(probe, h, true);
      repeat = false;
    }
    if (window_.row(repeat)) end_window();
    return true;
  }
  const uint32_t exact = find_exact(probe, h);
  if (exact != kProbe) {
    *group = variants_.group(exact);
    *inserted = false;
    return true;
  }
  if (collated_) {
    for (TextOrder *o : orders_) {
      if (!o->refresh(error)) return false;
    }
    prepare_probe(probe);
    // One descent: the first group not before the probe is its group when
    // it is not after it either; else the new group goes just there.
    hint_ = ordered_.lower_bound(kProbe);
    auto it = hint_;
    if (it != ordered_.end() && compare_groups(kProbe, *it) == 0) {
      // Equal under the collation, new in its bytes: remembered, so that the
      // next row with these bytes needs no collator.
      if (!frozen_) add_variant(probe, h, *it);
      *group = *it;
      *inserted = false;
      return true;
    }
  }
  if (frozen_) {
    *group = SIZE_MAX;
    *inserted = false;
    return true;
  }
  const auto g = static_cast<uint32_t>(new_group(probe, h, true));
  if (collated_) {
    for (size_t i = 0; i < width(); ++i) {
      const Slot &s = key(g)[i];
      std::u16string_view form;
      if (probeForms_[i].type() == ValueType::Text && orders_[i]->wants_utf16() && !orders_[i]->is_bytes()) {
        form = texts16_.add(std::u16string_view(static_cast<const char16_t *>(probeForms_[i].data),
                                                probeForms_[i].bytes / 2));
      }
      forms_.push_back(key_form(s, *orders_[i], form));
    }
    ordered_.emplace_hint(hint_, g);
  }
  *group = g;
  *inserted = true;
  return true;
}

}  // namespace tabulon::sql
