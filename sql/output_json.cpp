// json and ndjson: an object per row, keyed by the column names.
#include <set>
#include <string>
#include <vector>

#include "sql/output_modes.h"
#include "sql/utf8_scan.h"

namespace tabulon::sql {

namespace {

// Bytes that go into a JSON string as they are.
struct PlainBytes {
  bool plain[256] = {};
  PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
const PlainBytes kPlain;

// Appends text as a JSON string: quotes, backslashes and control characters
// escaped, each ill-formed subpart as U+FFFD.
void append_string(std::string &out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  out += '"';
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && kPlain.plain[s[j]]) ++j;
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      continue;
    }
    const size_t start = i;
    if (next_code_point(s, n, &i) < 0) {
      out += kReplacement;
    } else {
      out.append(text.data() + start, i - start);
    }
  }
  out += '"';
}

// name with each ill-formed subpart as U+FFFD, so that two keys that would
// print alike are seen as alike.
std::string well_formed(std::string_view name) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(name.data());
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    if (next_code_point(s, name.size(), &i) < 0) {
      out += kReplacement;
    } else {
      out.append(name.data() + start, i - start);
    }
  }
  return out;
}

class JsonWriter : public OutputWriter {
 public:
  JsonWriter(FILE *out, const OutputOptions &options, bool array)
      : OutputWriter(out, options), array_(array) {}

 private:
  // Each column's '{"key":' or ',"key":', made once.
  void on_begin(const std::vector<std::string> &names) override {
    std::set<std::string> used;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string base = well_formed(names[i]);
      std::string key = base;
      for (int suffix = 2; used.count(key) != 0; ++suffix) key = base + "_" + std::to_string(suffix);
      used.insert(key);
      std::string prefix(i == 0 ? "{" : ",");
      append_string(prefix, key);
      prefix += ':';
      prefixes_.push_back(std::move(prefix));
    }
  }
  void on_row(const Cell *cells) override {
    if (array_) out_ += rows_ == 0 ? "[" : ",\n";
    ++rows_;
    if (columns_ == 0) out_ += '{';
    for (size_t i = 0; i < columns_; ++i) {
      out_ += prefixes_[i];
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null: out_ += "null"; break;
        case ValueType::Integer: append_integer(out_, c.integer); break;
        case ValueType::Text: append_string(out_, c.text); break;
      }
    }
    out_ += array_ ? "}" : "}\n";
  }
  void on_finish() override {
    if (array_) out_ += rows_ == 0 ? "[]\n" : "]\n";
  }

  const bool array_;
  std::vector<std::string> prefixes_;
  size_t rows_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> make_json_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out) {
  return std::make_unique<JsonWriter>(out, options, mode == OutputMode::Json);
}

}  // namespace tabulon::sql
