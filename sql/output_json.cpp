// json and ndjson: an object per row, keyed by the column names.
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sql/output_modes.h"
#include "sql/utf8_scan.h"  // also the eight-byte scans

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

uint64_t not_plain8(const unsigned char *p) {
  const uint64_t x = load8(p);
  return bytes_below(x, 0x20) | bytes_high(x) | bytes_equal(x, '"') | bytes_equal(x, '\\');
}

// Writes s[*i..] escaped at d until *i reaches stop (a sequence begun before
// stop is finished); returns the end. Quotes, backslashes and control
// characters are escaped, each ill-formed subpart is U+FFFD. The room at d
// must be six bytes for each byte up to stop, and 18 more.
char *escape_into(char *d, const unsigned char *s, size_t n, size_t *at, size_t stop) {
  static const char kHex[] = "0123456789abcdef";
  size_t i = *at;
  while (i < stop) {
    if (i + 8 <= n) {
      // Eight at a time; up to the first byte that is not plain, which the
      // lowest flag marks exactly.
      const uint64_t flags = not_plain8(s + i);
      std::memcpy(d, s + i, 8);
      if (flags == 0) {
        d += 8;
        i += 8;
        continue;
      }
      const size_t run = first_flagged(flags);
      d += run;
      i += run;
    } else if (n >= 8 && not_plain8(s + n - 8) == 0) {
      // The last eight bytes are plain, so those before i went out as they
      // are, one for one: the tail copies over them.
      std::memcpy(d - (i - (n - 8)), s + n - 8, 8);
      d += n - i;
      i = n;
      break;
    }
    const unsigned char b = s[i];
    if (kPlain.plain[b]) {
      *d++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      ++i;
      *d++ = '\\';
      switch (b) {
        case '"': *d++ = '"'; break;
        case '\\': *d++ = '\\'; break;
        case '\b': *d++ = 'b'; break;
        case '\f': *d++ = 'f'; break;
        case '\n': *d++ = 'n'; break;
        case '\r': *d++ = 'r'; break;
        case '\t': *d++ = 't'; break;
        default:
          std::memcpy(d, "u00", 3);
          d[3] = kHex[b >> 4];
          d[4] = kHex[b & 15];
          d += 5;
      }
      continue;
    }
    const size_t start = i;
    if (next_code_point(s, n, &i) < 0) {
      std::memcpy(d, kReplacement, 3);
      d += 3;
    } else {
      std::memcpy(d, s + start, i - start);
      d += i - start;
    }
  }
  *at = i;
  return d;
}

// The bytes of eight that JSON escapes whatever the encoding: controls, '"' and '\\'.
uint64_t special8(uint64_t x) { return bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\'); }

char *escape_ascii(char *d, unsigned char b) {
  static const char kHex[] = "0123456789abcdef";
  *d++ = '\\';
  switch (b) {
    case '"': *d++ = '"'; break;
    case '\\': *d++ = '\\'; break;
    case '\b': *d++ = 'b'; break;
    case '\f': *d++ = 'f'; break;
    case '\n': *d++ = 'n'; break;
    case '\r': *d++ = 'r'; break;
    case '\t': *d++ = 't'; break;
    default:
      std::memcpy(d, "u00", 3);
      d[3] = kHex[b >> 4];
      d[4] = kHex[b & 15];
      d += 5;
  }
  return d;
}

bool well_formed_utf8(const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      // Past the ASCII bytes to the first of 0x80 and above in one step.
      const uint64_t high = bytes_high(load8(s + i));
      if (high == 0) {
        i += 8;
        continue;
      }
      i += first_flagged(high);
    } else if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const unsigned lead = s[i];
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      i += 2;  // the two-byte sequences of the Latin, Greek and Cyrillic letters
    } else if (next_code_point(s, n, &i) < 0) {
      return false;
    }
  }
  return true;
}

// The common case in one pass: bytes of 0x80 and above are copied as they
// are, eight at a time with the rest, and checked to be well-formed UTF-8
// only when there were any. Null when they were not: escape_into must write
// the text then. The room at d must be six bytes for each byte of s, and 8.
char *escape_well_formed(char *d, const unsigned char *s, size_t n) {
  uint64_t seen = 0;  // the bytes' high bits, OR-ed
  size_t i = 0;
  while (i + 8 <= n) {
    const uint64_t x = load8(s + i);
    seen |= x;
    std::memcpy(d, &x, 8);
    const uint64_t flags = special8(x);
    if (flags == 0) {
      d += 8;
      i += 8;
      continue;
    }
    const size_t run = first_flagged(flags);
    d = escape_ascii(d + run, s[i + run]);
    i += run + 1;
  }
  if (i < n) {
    // The tail in one word, padded with blanks, which need no escape.
    constexpr uint64_t kBlanks = kOnes * ' ';
    const uint64_t x = n >= 8 ? load_last(s + n, n - i, kBlanks) : load_short(s + i, n - i, kBlanks);
    seen |= x;
    if (special8(x) == 0) {
      std::memcpy(d, &x, 8);
      d += n - i;
    } else {
      for (; i < n; ++i) {
        if (special8(kOnes * s[i]) != 0) {
          d = escape_ascii(d, s[i]);
        } else {
          *d++ = static_cast<char>(s[i]);
        }
      }
    }
  }
  if (bytes_high(seen) != 0 && !well_formed_utf8(s, n)) return nullptr;
  return d;
}

constexpr size_t kStep = 4096;

// Appends before (a key's prefix) and text as a JSON string. A short text in
// one piece; a long one in steps of a bounded size, so that the room asked
// for stays small.
void append_string(OutputBuffer &out, std::string_view before, std::string_view text) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  if (n <= kStep) {
    char *d = out.reserve(before.size() + 6 * n + 24);
    d = copy_bytes(d, before.data(), before.size());
    *d++ = '"';
    char *end = escape_well_formed(d, s, n);
    d = end != nullptr ? end : escape_into(d, s, n, &i, n);
    *d++ = '"';
    out.commit(d);
    return;
  }
  out += before;
  out += '"';
  while (i < n) {
    const size_t stop = n - i > kStep ? i + kStep : n;
    char *d = out.reserve(6 * (stop - i) + 24);
    out.commit(escape_into(d, s, n, &i, stop));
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
      OutputBuffer prefix;
      prefix += i == 0 ? '{' : ',';
      append_string(prefix, "", key);
      prefix += ':';
      prefixes_.emplace_back(prefix.view());
    }
    // What comes before a row's first value, as one piece.
    opening_ = array_ ? ",\n" : "";
    opening_ += prefixes_.empty() ? "{" : prefixes_[0];
    firstOpening_ = array_ ? "[" + opening_.substr(2) : opening_;
  }
  void on_row(const Cell *cells) override {
    if (columns_ > 0 && write_row_at_once(cells)) return;
    if (columns_ == 0) out_ += rows_ == 0 ? firstOpening_ : opening_;
    for (size_t i = 0; i < columns_; ++i) {
      const std::string &before = i > 0 ? prefixes_[i] : rows_ == 0 ? firstOpening_ : opening_;
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null:
          out_ += before;
          out_ += "null";
          break;
        case ValueType::Integer:
          out_ += before;
          append_integer(out_, c.integer);
          break;
        case ValueType::Text: append_string(out_, before, c.text); break;
      }
    }
    ++rows_;
    out_ += array_ ? "}" : "}\n";
  }
  // A row of short texts into room asked for once; false (nothing written)
  // when a text is long or not well-formed, for the general path.
  bool write_row_at_once(const Cell *cells) {
    size_t room = 8;
    for (size_t i = 0; i < columns_; ++i) {
      const size_t n = cells[i].type == ValueType::Text ? cells[i].text.size() : 0;
      if (n > kStep) return false;
      room += prefixes_[i].size() + 6 * n + 32;
    }
    room += opening_.size() + firstOpening_.size();
    char *const start = out_.reserve(room);
    char *d = start;
    for (size_t i = 0; i < columns_; ++i) {
      const std::string &before = i > 0 ? prefixes_[i] : rows_ == 0 ? firstOpening_ : opening_;
      d = copy_bytes(d, before.data(), before.size());
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null:
          std::memcpy(d, "null", 4);
          d += 4;
          break;
        case ValueType::Integer: d = std::to_chars(d, d + 24, c.integer).ptr; break;
        case ValueType::Text:
          *d++ = '"';
          d = escape_well_formed(d, reinterpret_cast<const unsigned char *>(c.text.data()), c.text.size());
          if (d == nullptr) return false;
          *d++ = '"';
          break;
      }
    }
    *d++ = '}';
    if (!array_) *d++ = '\n';
    out_.commit(d);
    ++rows_;
    return true;
  }

  void on_finish() override {
    if (array_) out_ += rows_ == 0 ? "[]\n" : "]\n";
  }

  const bool array_;
  std::vector<std::string> prefixes_;
  std::string opening_, firstOpening_;
  size_t rows_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> make_json_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out) {
  return std::make_unique<JsonWriter>(out, options, mode == OutputMode::Json);
}

}  // namespace tabulon::sql
