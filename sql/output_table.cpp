// table and markdown: every row is held until finish(), since a column is as
// wide as its widest cell. Cells are kept in their visible form in one block
// of bytes, with their display widths.
#include <string>
#include <vector>

#include "sql/display_width.h"
#include "sql/output_modes.h"

namespace tabulon::sql {

namespace {

class GridWriter : public OutputWriter {
 public:
  GridWriter(FILE *out, const OutputOptions &options, bool markdown)
      : OutputWriter(out, options), markdown_(markdown) {}

 private:
  struct Stored {
    size_t offset;  // into shown_; a cell ends where the next one begins
    size_t width;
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
          stored_.push_back({start, shown_.size() - start});
          grow(i, shown_.size() - start);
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
    append_visible(text, shown_, markdown_);
    const size_t w = measure_.width(std::string_view(shown_).substr(start));
    stored_.push_back({start, w});
    grow(column, w);
  }

  void grow(size_t column, size_t w) {
    if (w > widths_[column]) widths_[column] = w;
  }

  std::string_view cell(size_t k) const {
    const size_t end = k + 1 < stored_.size() ? stored_[k + 1].offset : shown_.size();
    return std::string_view(shown_).substr(stored_[k].offset, end - stored_[k].offset);
  }

  bool right_aligned(size_t column) const { return integers_[column] && !others_[column]; }

  void on_finish() override {
    if (columns_ == 0) return;
    if (!markdown_) fit_to_max_width();
    const size_t rows = stored_.size() / columns_;
    if (markdown_) {
      line(0);
      rule_markdown();
    } else {
      rule("┌", "┬", "┐");
      line(0);
      rule("├", "┼", "┤");
    }
    for (size_t r = 1; r < rows && !failed(); ++r) {
      line(r);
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

  void rule(const char *left, const char *middle, const char *right) {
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

  void line(size_t r) {
    const char *bar = markdown_ ? "|" : "│";
    for (size_t i = 0; i < columns_; ++i) {
      const size_t k = r * columns_ + i;
      out_ += bar;
      out_ += ' ';
      size_t w = stored_[k].width;
      const size_t pad = widths_[i];
      std::string_view text = cell(k);
      if (w > pad) {
        // Cut to fit: laid out in a scratch buffer, then padded like any cell.
        cut_.clear();
        w = measure_.append_fitted(text, pad, cut_);
        text = cut_;
      }
      if (right_aligned(i)) out_.append(pad - w, ' ');
      out_.append(text.data(), text.size());
      if (!right_aligned(i)) out_.append(pad - w, ' ');
      out_ += ' ';
    }
    out_ += bar;
    out_ += '\n';
  }

  const bool markdown_;
  DisplayWidth measure_;
  std::string shown_;            // every cell's visible text, header first
  std::vector<Stored> stored_;   // row-major, columns_ per row
  std::vector<size_t> widths_;   // widest cell of each column
  std::vector<bool> integers_;   // the column holds an integer
  std::vector<bool> others_;     // the column holds a text
  std::string cut_;
};

}  // namespace

std::unique_ptr<OutputWriter> make_grid_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out) {
  return std::make_unique<GridWriter>(out, options, mode == OutputMode::Markdown);
}

}  // namespace tabulon::sql
