// The rows ORDER BY holds until they are printed: each value a small fixed
// record (a text by where it lies and its length, never a copy), rows in
// blocks of a fixed number, so that growing never moves what is held and a
// block is a run that one thread sorts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "sql/common/large_block.h"
#include "sql/common/packed_slot.h"
#include "sql/common/slot.h"

namespace tabulon::sql {

// A value as held.
using Held = PackedSlot;

inline Held hold(const Slot &s) { return PackedSlot::of(s); }

// Held texts are followed by their terminator, however they were made
// (a spilled run read back sets no flag).
inline Slot slot_of(const Held &h) {
  switch (h.type) {
    case ValueType::Null: return Slot::null();
    case ValueType::Integer: return Slot::of_integer(h.integer);
    case ValueType::Real: return Slot::of_real(h.real);
    case ValueType::Text: break;
  }
  return Slot::of_text(std::string_view(h.text, h.size), true);
}

// Row i is row i % block_rows() of block i / block_rows(). Blocks are
// filled one after the other by add(), or handed over by adopt(); a row's
// index then follows the input order.
class HeldRows {
 public:
  // Rows per block by default, a power of two: a sort run's size.
  static constexpr size_t kBlockRows = 32768;

  // A block holds at most about this many values, so that rows of many
  // columns get fewer rows per block, not a block larger than memory.
  static constexpr size_t kBlockValues = kBlockRows * 64;
  // blockRows, or fewer for rows of width values: at most kBlockValues / width.
  static size_t rows_within(size_t width, size_t blockRows) {
    if (width > 0 && blockRows > kBlockValues / width) return std::max<size_t>(1, kBlockValues / width);
    return std::max<size_t>(1, blockRows);
  }

  // rows_within(width, blockRows), rounded up to a power of two.
  explicit HeldRows(size_t width, size_t blockRows = kBlockRows) : width_(width) {
    blockRows = rows_within(width, blockRows);
    while ((size_t{1} << shift_) < blockRows) ++shift_;
  }

  size_t width() const { return width_; }
  size_t size() const { return rows_; }
  size_t block_rows() const { return size_t{1} << shift_; }
  size_t blocks() const { return blocks_.size(); }
  const Held *block(size_t b) const { return blocks_[b]; }
  size_t rows_in_block(size_t b) const { return counts_[b]; }
  // The index of block b's first row.
  uint32_t first_of(size_t b) const { return static_cast<uint32_t>(b << shift_); }
  const Held *row(size_t i) const { return blocks_[i >> shift_] + (i & (block_rows() - 1)) * width_; }

  // Row indices are 32 bits wide: a sort of more rows than that fails as
  // out of memory, which it would be long before.
  void add(const Slot *row) {
    if (!filling_ || counts_.back() == block_rows()) {
      LargeBlock<Held> block;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      } else {
        block = allocate_large_block<Held>(block_rows() * width_);
      }
      filling_ = block.get();
      filled_.push_back(std::move(block));
      add_block(filling_, 0);
    }
    Held *out = filling_ + counts_.back() * width_;
    for (size_t i = 0; i < width_; ++i) out[i] = hold(row[i]);
    ++counts_.back();
    ++rows_;
  }
  // No rows; the blocks add() filled stay for the rows added next.
  void clear() {
    for (LargeBlock<Held> &b : filled_) spare_.push_back(std::move(b));
    filled_.clear();
    adopted_.clear();
    blocks_.clear();
    counts_.clear();
    filling_ = nullptr;
    rows_ = 0;
  }
  // No rows, and no blocks kept.
  void release() {
    clear();
    spare_.clear();
  }
  // Rows made elsewhere, after the others: as many blocks as they fill.
  void adopt(LargeBlock<Held> rows, size_t n) {
    const Held *at = rows.get();
    adopted_.push_back(std::move(rows));
    filling_ = nullptr;
    for (size_t k = 0; k < n; k += block_rows()) add_block(at + k * width_, std::min(block_rows(), n - k));
    rows_ += n;
  }

 private:
  void add_block(const Held *at, size_t rows) {
    if (((blocks_.size() + 1) << shift_) > UINT32_MAX) throw std::bad_alloc();
    blocks_.push_back(at);
    counts_.push_back(rows);
  }

  size_t width_;
  size_t shift_ = 0;
  size_t rows_ = 0;
  std::vector<LargeBlock<Held>> filled_;   // by add(), of block_rows() rows
  std::vector<LargeBlock<Held>> spare_;    // filled_'s, kept by clear()
  std::vector<LargeBlock<Held>> adopted_;  // of any size, not kept
  Held *filling_ = nullptr;  // the block add() fills
  std::vector<const Held *> blocks_;
  std::vector<size_t> counts_;
};

}  // namespace tabulon::sql
