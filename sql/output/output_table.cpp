// table and markdown: every row is held until finish(), since a column is as
// wide as its widest cell. Cells are kept in their visible form, one after
// another in one block of bytes, each with its length and display width.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sql/output/display_width.h"
#include "sql/output/output_modes.h"
#include "sql/common/utf8_scan.h"

namespace tabulon::sql {

namespace {

// A cell shows at most this much of its text, so that a length and a width
// fit 32 bits (the visible form is at most three bytes a byte).
constexpr size_t kMostShown = size_t{1} << 30;

// The cells of a table in their visible form, each as its length and width
// and its bytes, one after another in blocks that are never copied once
// filled: a table holds every row of a statement. A cell of fewer than 128
// bytes (most are) has a header of two bytes, its length and its width; a
// longer one 0x80 and the two as 32 bits each.
class CellStore {
 public:
  // Adds a cell that write(buffer) appends (at most `most` bytes), returning
  // its width.
  template <typename Write>
  void add(size_t most, Write write) {
    if (blocks_.empty() || blocks_.back().room() < most + kLong) {
      blocks_.emplace_back(most + kLong > kBlockBytes ? most + kLong : kBlockBytes, OutputBuffer::Large());
      counts_.push_back(0);
    }
    OutputBuffer &block = blocks_.back();
    const size_t header = block.size();
    block.commit(block.reserve(kShort) + kShort);
    const size_t w = write(block);
    const size_t length = block.size() - header - kShort;
    if (length < 0x80 && w < 0x100) {
      block.data()[header] = static_cast<char>(length);
      block.data()[header + 1] = static_cast<char>(w);
    } else {
      block.commit(block.reserve(kLong - kShort) + (kLong - kShort));
      char *at = block.data() + header;
      std::memmove(at + kLong, at + kShort, length);
      const uint32_t sizes[2] = {static_cast<uint32_t>(length), static_cast<uint32_t>(w)};
      at[0] = static_cast<char>(0x80);
      std::memcpy(at + 1, sizes, 8);
    }
    ++counts_.back();
    ++cells_;
  }
  size_t cells() const { return cells_; }

  // Reads the cells back in order.
  class Reader {
   public:
    explicit Reader(const CellStore &store) : store_(store) {}
    // The next cell's visible text and width.
    std::string_view next(size_t *width) {
      while (left_ == 0) {
        at_ = store_.blocks_[block_].data();
        left_ = store_.counts_[block_];
        ++block_;
      }
      --left_;
      const unsigned char first = static_cast<unsigned char>(at_[0]);
      size_t length;
      if (first < 0x80) {
        length = first;
        *width = static_cast<unsigned char>(at_[1]);
        at_ += kShort;
      } else {
        uint32_t sizes[2];
        std::memcpy(sizes, at_ + 1, 8);
        length = sizes[0];
        *width = sizes[1];
        at_ += kLong;
      }
      const std::string_view text(at_, length);
      at_ += length;
      return text;
    }

   private:
    const CellStore &store_;
    size_t block_ = 0;  // the next block
    size_t left_ = 0;   // cells left in the current one
    const char *at_ = nullptr;
  };

 private:
  static constexpr size_t kShort = 2;
  static constexpr size_t kLong = 9;
  static constexpr size_t kBlockBytes = size_t{4} << 20;
  std::vector<OutputBuffer> blocks_;
  std::vector<size_t> counts_;  // cells in each block
  size_t cells_ = 0;
};

class GridWriter : public OutputWriter {
 public:
  GridWriter(FILE *out, const OutputOptions &options, bool markdown)
      : OutputWriter(out, options), markdown_(markdown) {}

 private:
  void on_begin(const std::vector<std::string> &names) override {
    widths_.assign(names.size(), markdown_ ? 3 : 0);  // a markdown rule needs three dashes
    integers_.assign(names.size(), 0);
    others_.assign(names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i) store(names[i], i);
  }

  void on_row(const Cell *cells) override {
    for (size_t i = 0; i < columns_; ++i) {
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null: store(options_.null_text, i); break;
        case ValueType::Integer: {
          size_t w = 0;
          cells_.add(24, [&](OutputBuffer &out) {
            const size_t start = out.size();
            append_integer(out, c.integer);
            return w = out.size() - start;
          });
          grow(i, w);
          integers_[i] = 1;
          break;
        }
        case ValueType::Real: {  // a number: shown and aligned as integers are
          const std::string_view digits = c.text;
          cells_.add(digits.size(), [&](OutputBuffer &out) {
            out.append(digits.data(), digits.size());
            return digits.size();
          });
          grow(i, digits.size());
          integers_[i] = 1;
          break;
        }
        case ValueType::Text:
          store(c.text, i);
          others_[i] = 1;
          break;
      }
    }
  }

  void store(std::string_view text, size_t column) {
    if (text.size() <= 32 && store_printable(text, column)) return;
    text = text.substr(0, kMostShown);
    size_t w = 0;
    cells_.add(3 * text.size() + 16, [&](OutputBuffer &out) {
      return w = measure_.append_visible(text, out, markdown_);
    });
    grow(column, w);
  }

  // A short text (at most 32 bytes) of printable ASCII, which shows as it
  // is, a cell a byte; false (nothing stored) for any other.
  bool store_printable(std::string_view text, size_t column) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    // The bytes past the text are masked off and not kept.
    Bytes16 x, y;
    load_up_to_32(s, n, &x, &y);
    const uint32_t hidden = (not_shown(x) | not_shown(y) << 16) & static_cast<uint32_t>((uint64_t{1} << n) - 1);
    if (hidden != 0) return false;
    cells_.add(32, [&](OutputBuffer &out) {
      char *d = out.reserve(32);
      x.store(d);
      y.store(d + 16);
      out.commit(d + n);
      return n;
    });
    grow(column, n);
    return true;
  }
  // The bytes that do not show as themselves, one cell each.
  uint32_t not_shown(const Bytes16 &x) const {
    // In Markdown a text with punctuation goes the way that escapes markup.
    if (markdown_) return ~x.plain() & 0xFFFFu;
    return x.control() | x.high() | x.equal(0x7F);
  }

  void grow(size_t column, size_t w) {
    if (w > widths_[column]) widths_[column] = w;
  }

  bool right_aligned(size_t column) const { return integers_[column] && !others_[column]; }

  void on_finish() override {
    if (columns_ == 0) return;
    if (!markdown_) fit_to_max_width();
    right_.resize(columns_);
    for (size_t i = 0; i < columns_; ++i) right_[i] = right_aligned(i);
    const size_t rows = cells_.cells() / columns_;
    CellStore::Reader cursor(cells_);
    if (markdown_) {
      line(cursor);
      rule_markdown();
    } else {
      rule("┌", "┬", "┐");
      line(cursor);
      rule("├", "┼", "┤");
    }
    for (size_t r = 1; r < rows && !failed(); ++r) {
      line(cursor);
      drain_if_full();
    }
    if (!markdown_) rule("└", "┴", "┘");
  }

  // Narrows the widest columns, all to one width, until a line fits.
  void fit_to_max_width() {
    if (options_.max_width == 0) return;
    const size_t frame = 3 * columns_ + 1;
    auto lineWidth = [&](size_t cap) {
      size_t total = frame;
      for (size_t w : widths_) total += w < cap ? w : cap;
      return total;
    };
    size_t widest = 0;
    for (size_t w : widths_) widest = w > widest ? w : widest;
    if (lineWidth(widest) <= options_.max_width) return;
    size_t lo = 1, hi = widest;  // the largest cap that fits, or 1
    while (lo < hi) {
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (lineWidth(mid) <= options_.max_width) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    for (size_t &w : widths_) w = w < lo ? w : lo;
  }

  void rule(std::string_view left, std::string_view middle, std::string_view right) {
    out_ += left;
    for (size_t i = 0; i < columns_; ++i) {
      if (i > 0) out_ += middle;
      for (size_t k = 0; k < widths_[i] + 2; ++k) out_ += "─";
    }
    out_ += right;
    out_ += '\n';
  }

  void rule_markdown() {
    out_ += '|';
    for (size_t i = 0; i < columns_; ++i) {
      out_ += ' ';
      out_.append(widths_[i] - (right_aligned(i) ? 1 : 0), '-');
      if (right_aligned(i)) out_ += ':';
      out_ += " |";
    }
    out_ += '\n';
  }

  // The row the cursor is at; leaves the cursor at the next one.
  void line(CellStore::Reader &cursor) {
    for (size_t i = 0; i < columns_; ++i) {
      size_t w = 0;
      std::string_view text = cursor.next(&w);
      // Room for the bar, the cell, a '…' and the padding, which is written
      // sixteen spaces at a time.
      char *d = out_.reserve(text.size() + widths_[i] + 32);
      d = bar(d);
      *d++ = ' ';
      const size_t pad = widths_[i];
      if (w > pad) {
        // Cut to fit, in a scratch buffer, then padded like any cell.
        cut_.clear();
        w = measure_.append_fitted(text, pad, cut_);
        text = cut_.view();
      }
      if (right_[i]) d = write_spaces(d, pad - w);
      d = copy_bytes(d, text.data(), text.size());
      if (!right_[i]) d = write_spaces(d, pad - w);
      *d++ = ' ';
      out_.commit(d);
    }
    char *d = out_.reserve(8);
    d = bar(d);
    *d++ = '\n';
    out_.commit(d);
  }

  char *bar(char *d) const {
    if (markdown_) {
      *d = '|';
      return d + 1;
    }
    std::memcpy(d, "│", 3);
    return d + 3;
  }

  const bool markdown_;
  DisplayWidth measure_;
  CellStore cells_;              // row-major, columns_ per row, the header first
  std::vector<size_t> widths_;   // widest cell of each column
  std::vector<uint8_t> integers_;  // the column holds an integer
  std::vector<uint8_t> others_;    // the column holds a text
  std::vector<uint8_t> right_;     // the column is right-aligned, known at finish
  OutputBuffer cut_;
};

}  // namespace

std::unique_ptr<OutputWriter> make_grid_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out) {
  return std::make_unique<GridWriter>(out, options, mode == OutputMode::Markdown);
}

}  // namespace tabulon::sql
