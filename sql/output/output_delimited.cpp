// list, csv and tsv: one line per row, streamed.
#include <charconv>
#include <string>
#include <vector>

#include "sql/output/output_modes.h"
#include "sql/common/utf8_scan.h"

namespace tabulon::sql {

namespace {

// list: the fields as they are, joined by the separator; the header line
// comes with the first row, so that a statement without rows prints nothing.
class ListWriter : public OutputWriter {
 public:
  ListWriter(FILE *out, const OutputOptions &options) : OutputWriter(out, options) {}

 private:
  void on_begin(const std::vector<std::string> &names) override { names_ = names; }
  void on_row(const Cell *cells) override {
    if (options_.header && !headerDone_) {
      headerDone_ = true;
      for (size_t i = 0; i < names_.size(); ++i) {
        if (i > 0) out_ += options_.separator;
        out_ += names_[i];
      }
      out_ += '\n';
    }
    for (size_t i = 0; i < columns_; ++i) {
      if (i > 0) out_ += options_.separator;
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null: out_ += options_.null_text; break;
        case ValueType::Integer: append_integer(out_, c.integer); break;
        case ValueType::Real:
        case ValueType::Text: out_.append(c.text.data(), c.text.size()); break;
      }
    }
    out_ += '\n';
  }
  void on_finish() override {}

  std::vector<std::string> names_;
  bool headerDone_ = false;
};

// csv: a field holding a comma, a quote, CR or LF is quoted and its quotes
// doubled; NULL is an empty unquoted field (or the null text), an empty text
// "". tsv: quoted the same way, but only where it must be (a tab, CR or LF,
// or a leading quote), so that a reader without quoting reads every other
// field as written; NULL and an empty text are both empty. A record of one
// empty field is "" in both, since readers skip blank lines.
class QuotingWriter : public OutputWriter {
 public:
  QuotingWriter(FILE *out, const OutputOptions &options, bool tsv, const char *recordEnd)
      : OutputWriter(out, options), tsv_(tsv), separator_(tsv ? '\t' : ','),
        recordEnd_(recordEnd) {
    for (char c : {separator_, '\r', '\n'}) special_[static_cast<unsigned char>(c)] = true;
    if (!tsv) special_[static_cast<unsigned char>('"')] = true;
  }

 private:
  void on_begin(const std::vector<std::string> &names) override {
    lone_ = names.size() == 1;
    if (!options_.header) return;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out_ += separator_;
      field(names[i], true);
    }
    out_ += recordEnd_;
  }
  void on_row(const Cell *cells) override {
    if (write_plain_row(cells)) return;
    for (size_t i = 0; i < columns_; ++i) {
      if (i > 0) out_ += separator_;
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null: field(options_.null_text, false); break;
        case ValueType::Integer: append_integer(out_, c.integer); break;
        case ValueType::Real: out_.append(c.text.data(), c.text.size()); break;
        case ValueType::Text: field(c.text, true); break;
      }
    }
    out_ += recordEnd_;
  }
  void on_finish() override {}

  // The common row, of non-empty texts that need no quotes and integers, into
  // room asked for once; false (nothing written) for any other.
  bool write_plain_row(const Cell *cells) {
    size_t room = recordEnd_.size() + 8;
    for (size_t i = 0; i < columns_; ++i) {
      const Cell &c = cells[i];
      if (c.type == ValueType::Null) return false;
      room += c.type == ValueType::Text ? c.text.size() + 1 : 25;
    }
    char *d = out_.reserve(room);
    for (size_t i = 0; i < columns_; ++i) {
      if (i > 0) *d++ = separator_;
      const Cell &c = cells[i];
      if (c.type == ValueType::Integer) {
        d = std::to_chars(d, d + 24, c.integer).ptr;
        continue;
      }
      if (c.text.empty() || needs_quotes(c.text) || (tsv_ && c.text[0] == '"')) return false;
      d = copy_bytes(d, c.text.data(), c.text.size());
    }
    out_.commit(copy_bytes(d, recordEnd_.data(), recordEnd_.size()));
    return true;
  }

  void field(std::string_view text, bool isText) {
    const bool quote = text.empty() ? lone_ || (isText && !tsv_)
                                    : needs_quotes(text) || (tsv_ && text[0] == '"');
    if (!quote) {
      out_.append(text.data(), text.size());
      return;
    }
    out_ += '"';
    size_t from = 0;
    for (size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
      out_.append(text.data() + from, at + 1 - from);
      out_ += '"';
      from = at + 1;
    }
    out_.append(text.data() + from, text.size() - from);
    out_ += '"';
  }

  // Every byte that asks for quotes is below 0x40, so most words are passed
  // over eight bytes at a time.
  bool needs_quotes(std::string_view text) const {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (bytes_below(load8(s + i), 0x40) == 0) continue;
      for (size_t k = i; k < i + 8; ++k) {
        if (special_[s[k]]) return true;
      }
    }
    if (i == n) return false;
    // The tail in one word, padded with a byte that never asks for quotes.
    constexpr uint64_t kFill = kOnes * 'A';
    const uint64_t x = n >= 8 ? load_last(s + n, n - i, kFill) : load_short(s + i, n - i, kFill);
    if (bytes_below(x, 0x40) == 0) return false;
    for (; i < n; ++i) {
      if (special_[s[i]]) return true;
    }
    return false;
  }

  const bool tsv_;
  const char separator_;
  const std::string_view recordEnd_;
  bool lone_ = false;  // one column: an empty field would make a blank line
  bool special_[256] = {};
};

}  // namespace

std::unique_ptr<OutputWriter> make_delimited_writer(OutputMode mode, const OutputOptions &options,
                                                    FILE *out) {
  if (mode == OutputMode::Csv) {
    return std::make_unique<QuotingWriter>(out, options, false, options.crlf ? "\r\n" : "\n");
  }
  if (mode == OutputMode::Tsv) return std::make_unique<QuotingWriter>(out, options, true, "\n");
  return std::make_unique<ListWriter>(out, options);
}

}  // namespace tabulon::sql
