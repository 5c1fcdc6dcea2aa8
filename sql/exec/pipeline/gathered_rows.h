// A source's rows gathered from its batches into one block, for a chunk that
// a worker takes whole. A source may hand out one row per batch, whose texts
// last only until the next one (a CSV record): a chunk per batch would then
// cost a task, a wake-up and a join per row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sql/common/slot.h"
#include "sql/source/source.h"

namespace tabulon::sql {

class GatheredRows {
 public:
  size_t rows() const { return lines_.size(); }

  // Copies b's rows, calling chunk() whenever chunkRows rows or
  // kChunkBytes of text are gathered (chunk() then take()s them).
  template <typename Chunk>
  void add_batch(const Batch &b, size_t chunkRows, const std::vector<bool> &used, Chunk chunk) {
    for (size_t from = 0; from < b.rows();) {
      const size_t to = std::min(b.rows(), from + (chunkRows - rows()));
      add(b, from, to, used);
      from = to;
      if (rows() >= chunkRows || size_ >= kChunkBytes) chunk();
    }
  }

  // The rows, moved out: their texts one after the other in *block, each
  // followed by a NUL, which *values view. Empties this for the next rows.
  void take(size_t *width, std::unique_ptr<char[]> *block, size_t *blockBytes, std::vector<Slot> *values,
            std::vector<int64_t> *lines) {
    *width = width_;
    reserve(1);  // a block always has room past its texts
    *block = std::move(bytes_);
    *blockBytes = size_;
    for (size_t i = 0; i < values_.size(); ++i) {
      if (textAt_[i] != kNoText) {
        values_[i] = Slot::of_text(std::string_view(block->get() + textAt_[i], values_[i].text.size()), true);
      }
    }
    *values = std::move(values_);
    *lines = std::move(lines_);
    values_.clear();
    lines_.clear();
    textAt_.clear();
    size_ = 0;
    capacity_ = 0;
  }

 private:
  // Copies rows [from, to) of b: the columns marked in used, the others
  // as NULL, which nothing reads.
  void add(const Batch &b, size_t from, size_t to, const std::vector<bool> &used) {
    width_ = b.width;
    for (size_t i = from * b.width; i < to * b.width; ++i) {
      const size_t column = i % b.width;
      const Slot &s = column < used.size() && !used[column] ? kUnused : b.values[i];
      values_.push_back(s);
      if (s.type != ValueType::Text) {
        textAt_.push_back(kNoText);
        continue;
      }
      textAt_.push_back(size_);
      reserve(s.text.size() + 1);
      std::copy(s.text.begin(), s.text.end(), bytes_.get() + size_);
      size_ += s.text.size();
      bytes_[size_++] = '\0';
    }
    lines_.insert(lines_.end(), b.lines.begin() + static_cast<std::ptrdiff_t>(from),
                  b.lines.begin() + static_cast<std::ptrdiff_t>(to));
  }

  static constexpr size_t kNoText = SIZE_MAX;
  // A chunk is handed on sooner at this many bytes of text.
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static inline const Slot kUnused = Slot::null();
  // Room for n more bytes: the texts move to a larger block (no value views
  // them yet), which take() then hands over as it is.
  void reserve(size_t n) {
    if (size_ + n <= capacity_) return;
    const size_t capacity = std::max({size_t{4096}, 2 * capacity_, size_ + n});
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ != 0) std::copy(bytes_.get(), bytes_.get() + size_, bigger.get());
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }
  size_t width_ = 0;
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<Slot> values_;
  std::vector<size_t> textAt_;  // per value: where its text starts in bytes_
  std::vector<int64_t> lines_;
};

}  // namespace tabulon::sql
