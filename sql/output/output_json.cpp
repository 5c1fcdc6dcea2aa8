// json and ndjson: an object per row, keyed by the column names.
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "sql/common/unique_names.h"
#include "sql/common/utf8_scan.h"  // also the eight-byte scans
#include "sql/output/output_modes.h"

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

// One byte below 0x80 that JSON escapes, written at d; returns the end.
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

// Writes s[*i..] escaped at d until *i reaches stop (a sequence begun before
// stop is finished); returns the end. Quotes, backslashes and control
// characters are escaped, each ill-formed subpart is U+FFFD. The room at d
// must be six bytes for each byte up to stop, and 18 more.
char *escape_into(char *d, const unsigned char *s, size_t n, size_t *at, size_t stop) {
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
      d = escape_ascii(d, b);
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


// Whether the bytes flagged in high (bit k for s[k], the bytes of 0x80 and
// above among the first n) are well-formed UTF-8: each set bit is either the
// lead of a sequence, whose bits are then cleared, or ill-formed.
bool well_formed_high(const unsigned char *s, size_t n, uint32_t high) {
  while (high != 0) {
    const unsigned p = static_cast<unsigned>(__builtin_ctz(high));
    const unsigned lead = s[p];
    if (lead >= 0xC2 && lead <= 0xDF && p + 1 < n && (s[p + 1] & 0xC0) == 0x80) {
      high &= ~(3u << p);  // the two-byte sequences of the Latin, Greek and Cyrillic letters
      continue;
    }
    size_t end = p;
    if (next_code_point(s, n, &end) < 0) return false;
    high &= end >= 32 ? 0 : ~((1u << end) - 1);
  }
  return true;
}

bool well_formed_utf8(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Past the ASCII bytes to the first of 0x80 and above, sixteen a step.
    const size_t k = n - i < 16 ? n - i : 16;
    const uint32_t high = bytes16(s + i, k).high();
    if (high == 0) {
      i += k;
      continue;
    }
    i += static_cast<size_t>(__builtin_ctz(high));
    if (next_code_point(s, n, &i) < 0) return false;
  }
  return true;
}

// The common case in one pass: bytes of 0x80 and above are copied as they
// are, sixteen at a time with the rest, and checked to be well-formed UTF-8
// only where there are any. Null when they were not: escape_into must write
// the text then. The room at d must be six bytes for each byte of s, and 32.
char *escape_window_by_window(char *d, const unsigned char *s, size_t n);
inline char *escape_well_formed(char *d, const unsigned char *s, size_t n) {
  if (n <= 32) {
    // Most texts: one or two windows, written whole when nothing needs an
    // escape (the bytes past the text are masked off and written over later).
    Bytes16 x, y;
    load_up_to_32(s, n, &x, &y);
    x.store(d);
    y.store(d + 16);
    const uint32_t text = static_cast<uint32_t>((uint64_t{1} << n) - 1);
    const uint32_t special = (x.json_special() | y.json_special() << 16) & text;
    const uint32_t high = (x.high() | y.high() << 16) & text;
    if (special == 0) {
      if (high != 0 && !well_formed_high(s, n, high)) return nullptr;
      return d + n;
    }
  }
  return escape_window_by_window(d, s, n);
}

__attribute__((noinline)) char *escape_window_by_window(char *d, const unsigned char *s, size_t n) {
  bool seenHigh = false;
  size_t i = 0;
  while (i < n) {
    const size_t k = n - i < 16 ? n - i : 16;
    const Bytes16 x = bytes16(s + i, k);
    x.store(d);
    seenHigh = seenHigh || x.high() != 0;
    const uint32_t special = x.json_special();
    if (special == 0) {
      d += k;
      i += k;
      continue;
    }
    const size_t run = static_cast<size_t>(__builtin_ctz(special));
    d = escape_ascii(d + run, s[i + run]);
    i += run + 1;
  }
  if (seenHigh && !well_formed_utf8(s, n)) return nullptr;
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
    char *d = out.reserve(before.size() + 6 * n + 40);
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
    UniqueNames used(false, names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string key = used.make(well_formed(names[i]));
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
    pieces_.clear();
    fixedRoom_ = 8 + opening_.size() + firstOpening_.size();
    for (size_t i = 0; i < prefixes_.size(); ++i) {
      pieces_.emplace_back(i == 0 ? firstOpening_ : prefixes_[i]);
      fixedRoom_ += prefixes_[i].size() + 48;
    }
  }
  void on_row(const Cell *cells) override {
    if (columns_ == 0 || !write_row_at_once(cells)) write_row(cells);
  }
  // Any row, piece by piece.
  __attribute__((noinline)) void write_row(const Cell *cells) {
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
        case ValueType::Real:  // finite always: a JSON number
          out_ += before;
          out_.append(c.text.data(), c.text.size());
          break;
        case ValueType::Text: append_string(out_, before, c.text); break;
      }
    }
    out_ += array_ ? "}" : "}\n";
    row_written();
  }
  // A row of short texts into room asked for once; false (nothing written)
  // when a text is long or not well-formed, for the general path.
  bool write_row_at_once(const Cell *cells) {
    size_t room = fixedRoom_;
    for (size_t i = 0; i < columns_; ++i) {
      const size_t n = cells[i].type == ValueType::Text ? cells[i].text.size() : 0;
      if (n > kStep) return false;
      room += 6 * n + (cells[i].type == ValueType::Real ? cells[i].text.size() : 0);
    }
    char *d = out_.reserve(room);
    for (size_t i = 0; i < columns_; ++i) {
      d = pieces_[i].write(d);
      const Cell &c = cells[i];
      switch (c.type) {
        case ValueType::Null:
          std::memcpy(d, "null", 4);
          d += 4;
          break;
        case ValueType::Integer: d = std::to_chars(d, d + 24, c.integer).ptr; break;
        case ValueType::Real:
          std::memcpy(d, c.text.data(), c.text.size());
          d += c.text.size();
          break;
        case ValueType::Text:
          *d++ = '"';
          d = escape_well_formed(d, reinterpret_cast<const unsigned char *>(c.text.data()), c.text.size());
          if (d == nullptr) return false;
          *d++ = '"';
          break;
      }
    }
    std::memcpy(d, "}\n", 2);
    out_.commit(d + (array_ ? 1 : 2));
    row_written();
    return true;
  }
  void row_written() {
    if (rows_++ == 0 && !pieces_.empty()) pieces_[0] = Piece(opening_);
  }

  void on_finish() override {
    if (array_) out_ += rows_ == 0 ? "[]\n" : "]\n";
  }

  const bool array_;
  // What comes before a value on the common path, copied sixteen bytes at a
  // time from a padded copy: the key prefixes, the first one's the row's opening.
  class Piece {
   public:
    explicit Piece(const std::string &bytes) : padded_(bytes + std::string(16, ' ')), size_(bytes.size()) {}
    char *write(char *d) const {
      if (size_ <= 16) {
        std::memcpy(d, padded_.data(), 16);
        return d + size_;
      }
      return copy_bytes(d, padded_.data(), size_);
    }

   private:
    std::string padded_;
    size_t size_;
  };
  std::vector<Piece> pieces_;
  size_t fixedRoom_ = 0;  // the room a row asks for beyond its texts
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
