/*
 * Copies rows into fixed chunks, then sorts small entries that refer to them by row number instead
 * of moving the rows. The calls go add() for each row, then sort(), then row(i), which reads
 * through the order that sort() builds. When the first key is in byte order, an entry carries its
 * type and leading bits; ties there, and other first keys, go to compare().
 */
#include "sorter.h"

#include <algorithm>

namespace tabulon::sql {

Sorter::Sorter(size_t width, std::vector<SortKey> keys) : width_(width), keys_(std::move(keys)) {
  prefixed_ = !keys_.empty() && keys_[0].order->is_bytes();
  // Converted forms sit after the row's values: with width 3 and two UTF-16 keys they get indexes
  // 3 and 4, and stride_ is 5.
  size_t forms = 0;
  for (const SortKey &k : keys_) {
    const bool collated16 = !k.order->is_bytes() && k.order->wants_utf16();
    formOf_.push_back(collated16 ? width_ + forms++ : SIZE_MAX);
  }
  stride_ = width_ + forms;
  scratch_.resize(width_);
}

void Sorter::add(const Slot *row) {
  if (rows_ % kChunkRows == 0) chunks_.emplace_back(new Held[kChunkRows * stride_]);
  Held *out = chunks_.back().get() + (rows_ % kChunkRows) * stride_;
  for (size_t i = 0; i < width_; ++i) {
    const Slot &s = row[i];
    Held &h = out[i];
    h.type = s.type;
    h.size = 0;
    if (s.type == ValueType::Text) {
      const std::string_view t = texts_.add(s.text);
      h.data = t.data();
      h.size = static_cast<uint32_t>(t.size());
    } else {
      h.integer = s.integer;
    }
  }
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (formOf_[k] == SIZE_MAX) continue;
    const Held &v = out[keys_[k].column];
    Held &f = out[formOf_[k]];
    f.type = v.type;
    f.size = 0;
    f.data = nullptr;
    if (v.type == ValueType::Text) {
      // UTF-8 never turns into more UTF-16 units than it has bytes, so v.size units are enough.
      char16_t *units = texts16_.reserve(v.size);
      const std::u16string_view u =
          texts16_.commit(utf8_to_utf16_into(std::string_view(v.data, v.size), units));
      f.data = reinterpret_cast<const char *>(u.data());
      f.size = static_cast<uint32_t>(u.size());
    }
  }
  ++rows_;
}

const Slot *Sorter::row(size_t i) {
  const Held *h = held(order_[i].row);
  for (size_t c = 0; c < width_; ++c) {
    Slot &s = scratch_[c];
    s.type = h[c].type;
    if (h[c].type == ValueType::Text) {
      s.text = std::string_view(h[c].data, h[c].size);
      s.terminated = true;
      s.integer = 0;
    } else {
      s.integer = h[c].type == ValueType::Integer ? h[c].integer : 0;
      s.text = std::string_view();
      s.terminated = false;
    }
  }
  return scratch_.data();
}

Sorter::Entry Sorter::entry(uint32_t row) const {
  Entry e{0, row, 0};
  if (!prefixed_) return e;
  const Held &h = held(row)[keys_[0].column];
  e.rank = static_cast<uint8_t>(h.type);
  if (h.type == ValueType::Integer) {
    // Flipping the sign bit makes unsigned order match signed order: -1 becomes
    // 0x7FFFFFFFFFFFFFFF, just below 0 at 0x8000000000000000.
    e.prefix = static_cast<uint64_t>(h.integer) ^ (uint64_t{1} << 63);
  } else if (h.type == ValueType::Text) {
    // The first eight bytes, big-endian, so that integer order is byte order.
    const size_t n = std::min<size_t>(8, h.size);
    // "ab" gives 0x6162000000000000; a shorter text is padded with zeros, so equal prefixes do not
    // prove equal texts and compare() decides.
    for (size_t i = 0; i < n; ++i) {
      e.prefix |= static_cast<uint64_t>(static_cast<unsigned char>(h.data[i])) << (56 - 8 * i);
    }
  }
  return e;
}

int Sorter::compare(uint32_t a, uint32_t b) const {
  const Held *ra = held(a);
  const Held *rb = held(b);
  for (size_t k = 0; k < keys_.size(); ++k) {
    const SortKey &key = keys_[k];
    const Held &x = ra[key.column];
    const Held &y = rb[key.column];
    int c;
    if (x.type != y.type) {
      c = static_cast<int>(x.type) < static_cast<int>(y.type) ? -1 : 1;
    } else if (x.type == ValueType::Null) {
      c = 0;
    } else if (x.type == ValueType::Integer) {
      c = x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
    } else if (key.order->is_bytes()) {
      c = compare_bytes(std::string_view(x.data, x.size), std::string_view(y.data, y.size));
    } else if (formOf_[k] != SIZE_MAX) {
      const Held &u = ra[formOf_[k]];
      const Held &v = rb[formOf_[k]];
      // A form's size counts two-byte units, while the lengths passed here are in bytes.
      c = key.order->compare_prepared(u.data, size_t{u.size} * 2, v.data, size_t{v.size} * 2);
    } else {
      c = key.order->compare_prepared(x.data, x.size, y.data, y.size);
    }
    if (c != 0) {
      // Cut to -1 or 1 first, since negating the smallest int would overflow.
      c = c < 0 ? -1 : 1;
      return key.descending ? -c : c;
    }
  }
  return 0;
}

bool Sorter::sort(std::string *error) {
  // A lost collation has to surface here, because the comparator below cannot report an error.
  for (const SortKey &k : keys_) {
    if (!k.order->refresh(error)) return false;
  }
  // Made once at its final size, so that it is never grown by copying.
  order_.clear();
  order_.reserve(rows_);
  for (size_t r = 0; r < rows_; ++r) order_.push_back(entry(static_cast<uint32_t>(r)));
  const bool descending = prefixed_ && keys_[0].descending;
  std::stable_sort(order_.begin(), order_.end(), [this, descending](const Entry &a, const Entry &b) {
    // Descending flips rank and prefix here, while compare() applies each key's direction itself;
    // full ties return false, so the stable sort keeps them in add() order.
    if (a.rank != b.rank) return (a.rank < b.rank) != descending;
    if (a.prefix != b.prefix) return (a.prefix < b.prefix) != descending;
    return compare(a.row, b.row) < 0;
  });
  return true;
}

size_t Sorter::bytes_held() const {
  // Chunks count in full, even a partly filled last one.
  return chunks_.size() * kChunkRows * stride_ * sizeof(Held) + order_.capacity() * sizeof(Entry) +
         texts_.allocated_units() + texts16_.allocated_units() * 2;
}

}  // namespace tabulon::sql
