// table and markdown: every row is held until finish(), since a column is as
// wide as its widest cell. Cells are kept in their visible form, one after
// another in one block of bytes, each with its length and display width.
#include <cstring>
#include <string>
#include <vector>

#include "sql/display_width.h"
#include "sql/output_modes.h"

namespace tabulon::sql {

namespace {

// A cell shows at most this much of its text, so that a length and a width
// fit 32 bits (the visible form is at most three bytes a byte).
constexpr size_t kMostShown = size_t{1} << 30;

class GridWriter : public OutputWriter {
 public:
  GridWriter(FILE *out, const OutputOptions &options, bool markdown)
      : OutputWriter(out, options), markdown_(markdown), bar_(markdown ? "|" : "│") {}

 private:
  struct Stored {
    uint32_t length;  // bytes in shown_, where the cell before it ends
    uint32_t width;
  };

  void on_begin(const std::vector<std::string> &names) override {
    widths_.assign(names.size(), markdown_ ? 3 : 0);  // a markdown rule needs three dashes
    integers_.assign(names.size(), false);
    others_.assign(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i) store(names[i], i);
  }

  void on_row(const Cell *cells) override {
    for (size_t i = 0; i < columns_; ++i) {
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null: store(options_.null_text, i); break;
        case ValueType::Integer: {
          const size_t start = shown_.size();
          append_integer(shown_, c.integer);
          keep(i, shown_.size() - start, shown_.size() - start);
          integers_[i] = true;
          break;
        }
        case ValueType::Text:
          store(c.text, i);
          others_[i] = true;
          break;
      }
    }
  }

  void store(std::string_view text, size_t column) {
    const size_t start = shown_.size();
    const size_t w = measure_.append_visible(text.substr(0, kMostShown), shown_, markdown_);
    keep(column, shown_.size() - start, w);
  }

  void keep(size_t column, size_t length, size_t w) {
    const Stored s{static_cast<uint32_t>(length), static_cast<uint32_t>(w)};
    stored_.append(reinterpret_cast<const char *>(&s), sizeof s);
    ++cellCount_;
    if (w > widths_[column]) widths_[column] = w;
  }

  bool right_aligned(size_t column) const { return integers_[column] && !others_[column]; }

  void on_finish() override {
    if (columns_ == 0) return;
    if (!markdown_) fit_to_max_width();
    lineBytes_ = 0;
    for (size_t w : widths_) lineBytes_ += w + 2 + bar_.size();
    const size_t rows = cellCount_ / columns_;
    const char *cursor = shown_.data();
    if (markdown_) {
      line(0, cursor);
      rule_markdown();
    } else {
      rule("┌", "┬", "┐");
      line(0, cursor);
      rule("├", "┼", "┤");
    }
    for (size_t r = 1; r < rows && !failed(); ++r) {
      line(r, cursor);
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

  // Row r, whose first cell starts at cursor; leaves cursor past its last.
  void line(size_t r, const char *&cursor) {
    Stored cells[kLineCells];
    for (size_t first = 0; first < columns_; first += kLineCells) {
      const size_t count = columns_ - first < kLineCells ? columns_ - first : kLineCells;
      std::memcpy(cells, stored_.data() + (r * columns_ + first) * sizeof(Stored),
                  count * sizeof(Stored));
      line_part(first, count, cells, cursor);
    }
    char *d = out_.reserve(8);
    d = bar(d);
    *d++ = '\n';
    out_.commit(d);
  }

  // The cells first..first+count of a line, each with the bar before it.
  void line_part(size_t first, size_t count, const Stored *cells, const char *&cursor) {
    size_t bytes = lineBytes_;
    for (size_t k = 0; k < count; ++k) bytes += cells[k].length + 3 + 16;  // '…', spaces by eights
    char *d = out_.reserve(bytes);
    for (size_t k = 0; k < count; ++k) {
      const size_t i = first + k;
      d = bar(d);
      *d++ = ' ';
      std::string_view text(cursor, cells[k].length);
      cursor += cells[k].length;
      size_t w = cells[k].width;
      const size_t pad = widths_[i];
      if (w > pad) {
        // Cut to fit, in a scratch buffer, then padded like any cell.
        cut_.clear();
        w = measure_.append_fitted(text, pad, cut_);
        text = cut_.view();
      }
      if (right_aligned(i)) d = write_spaces(d, pad - w);
      d = copy_bytes(d, text.data(), text.size());
      if (!right_aligned(i)) d = write_spaces(d, pad - w);
      *d++ = ' ';
    }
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
  const std::string_view bar_;
  DisplayWidth measure_;
  OutputBuffer shown_{1 << 16};  // every cell's visible text, header first
  static constexpr size_t kLineCells = 64;  // cells of a line laid out in one go
  OutputBuffer stored_{1 << 16};  // a Stored per cell, row-major, columns_ per row
  size_t cellCount_ = 0;
  std::vector<size_t> widths_;   // widest cell of each column
  std::vector<bool> integers_;   // the column holds an integer
  std::vector<bool> others_;     // the column holds a text
  size_t lineBytes_ = 0;         // a line's bytes besides its cells' texts
  OutputBuffer cut_;
};

}  // namespace

std::unique_ptr<OutputWriter> make_grid_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out) {
  return std::make_unique<GridWriter>(out, options, mode == OutputMode::Markdown);
}

}  // namespace tabulon::sql
