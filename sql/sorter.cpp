#include "sorter.h"

#include <algorithm>

namespace tabulon::sql {

Sorter::Sorter(size_t width, std::vector<SortKey> keys) : width_(width), keys_(std::move(keys)) {
  prefixed_ = !keys_.empty() && keys_[0].order->is_bytes();
}

Sorter::Entry Sorter::entry(uint32_t row) const {
  Entry e{0, row, 0};
  if (!prefixed_) return e;
  const Slot &s = rows_[row * width_ + keys_[0].column];
  e.rank = static_cast<uint8_t>(s.type);
  if (s.type == ValueType::Integer) {
    e.prefix = static_cast<uint64_t>(s.integer) ^ (uint64_t{1} << 63);
  } else if (s.type == ValueType::Text) {
    // The first eight bytes, big-endian, so that integer order is byte order.
    const size_t n = std::min<size_t>(8, s.text.size());
    for (size_t i = 0; i < n; ++i) {
      e.prefix |= static_cast<uint64_t>(static_cast<unsigned char>(s.text[i])) << (56 - 8 * i);
    }
  }
  return e;
}

void Sorter::add(const Slot *row) {
  const auto index = static_cast<uint32_t>(order_.size());
  for (size_t i = 0; i < width_; ++i) {
    Slot s = row[i];
    if (s.type == ValueType::Text) s = Slot::of_text(texts_.add(s.text), true);
    rows_.push_back(s);
  }
  for (const SortKey &k : keys_) {
    std::u16string_view form;
    const Slot &s = rows_[index * width_ + k.column];
    if (!k.order->is_bytes() && k.order->wants_utf16() && s.type == ValueType::Text) {
      char16_t *out = texts16_.reserve(s.text.size());
      form = texts16_.commit(utf8_to_utf16_into(s.text, out));
    }
    forms_.push_back(form);
  }
  order_.push_back(entry(index));
}

int Sorter::compare(uint32_t a, uint32_t b) const {
  for (size_t k = 0; k < keys_.size(); ++k) {
    const SortKey &key = keys_[k];
    const Slot &x = rows_[a * width_ + key.column];
    const Slot &y = rows_[b * width_ + key.column];
    int c;
    if (x.type != y.type) {
      c = static_cast<int>(x.type) < static_cast<int>(y.type) ? -1 : 1;
    } else if (x.type == ValueType::Null) {
      c = 0;
    } else if (x.type == ValueType::Integer) {
      c = x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
    } else if (key.order->is_bytes()) {
      c = compare_bytes(x.text, y.text);
    } else if (key.order->wants_utf16()) {
      const std::u16string_view u = forms_[a * keys_.size() + k];
      const std::u16string_view v = forms_[b * keys_.size() + k];
      c = key.order->compare_prepared(u.data(), u.size() * 2, v.data(), v.size() * 2);
    } else {
      c = key.order->compare_prepared(x.text.data(), x.text.size(), y.text.data(), y.text.size());
    }
    if (c != 0) {
      c = c < 0 ? -1 : 1;
      return key.descending ? -c : c;
    }
  }
  return 0;
}

bool Sorter::sort(std::string *error) {
  for (const SortKey &k : keys_) {
    if (!k.order->refresh(error)) return false;
  }
  const bool descending = prefixed_ && keys_[0].descending;
  std::stable_sort(order_.begin(), order_.end(), [this, descending](const Entry &a, const Entry &b) {
    if (a.rank != b.rank) return (a.rank < b.rank) != descending;
    if (a.prefix != b.prefix) return (a.prefix < b.prefix) != descending;
    return compare(a.row, b.row) < 0;
  });
  return true;
}

size_t Sorter::bytes_held() const {
  return rows_.capacity() * sizeof(Slot) + forms_.capacity() * sizeof(std::u16string_view) +
         order_.capacity() * sizeof(Entry) + texts_.allocated_units() +
         texts16_.allocated_units() * 2;
}

}  // namespace tabulon::sql
