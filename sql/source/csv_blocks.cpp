#include "sql/source/csv_blocks.h"

#include <algorithm>
#include <cstring>

#include "sql/common/source_place.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabulon::sql {
namespace {

// The bits of a 64-byte window's bytes equal to c (bit i: byte i), for the
// first n bytes (n <= 64).
inline uint64_t byte_bits(const char *p, size_t n, char c) {
  uint64_t bits = 0;
#if defined(__SSE2__)
  if (n == 64) {
    const __m128i v = _mm_set1_epi8(c);
    for (int k = 0; k < 4; ++k) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
      bits |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v)))) << (16 * k);
    }
    return bits;
  }
#endif
  for (size_t i = 0; i < n; ++i) bits |= static_cast<uint64_t>(p[i] == c) << i;
  return bits;
}

inline int popcount64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// Bits [from, to) of a window, 0 <= from <= to <= 64.
inline uint64_t bit_range(unsigned from, unsigned to) {
  const uint64_t below = to >= 64 ? ~0ull : (1ull << to) - 1;
  return below & ~((1ull << from) - 1);
}

}  // namespace

CsvBlockReader::CsvBlockReader(ByteReader &source, std::string_view held, int64_t firstLine,
                               CsvBlockFormat format, size_t blockBytes)
    : source_(source), format_(std::move(format)), blockBytes_(std::max<size_t>(1, blockBytes)),
      line_(firstLine) {
  capacity_ = std::max(blockBytes_, held.size());
  buf_.reset(new char[capacity_ + 1]);
  std::memcpy(buf_.get(), held.data(), held.size());
  held_ = held.size();
}

void CsvBlockReader::fill() {
  while (held_ < capacity_ && !sourceDone_ && failure_.empty()) {
    std::string why;
    const long n = source_.read(buf_.get() + held_, capacity_ - held_, &why);
    if (n < 0) {
      failure_ = why;
    } else if (n == 0) {
      sourceDone_ = true;
    } else {
      held_ += static_cast<size_t>(n);
    }
  }
}

// Follows the parser's states from the held bytes' start, a record start,
// 64 bytes a step: outside a quoted field only LFs (record ends) and quotes
// that open a field count; inside one only its quotes (and LFs, for the line
// count). A quote opens a field only at the field's start, so one inside an
// unquoted field (5" screen) changes nothing. What follows a closing quote
// is checked as the parser checks it: a separator, LF or CRLF, else the
// record fails there. *lines: the LFs before the cut.
size_t CsvBlockReader::cut(bool *failing, int64_t *lines) const {
  *failing = false;
  const char *const begin = buf_.get();
  const size_t size = held_;
  const CsvOptions &o = format_.options;
  size_t whole = 0;
  int64_t linesAtWhole = 0;
  int64_t lfs = 0;
  bool inside = false;
  unsigned cur = 0;  // the next bit to look at in the window (may pass its end)
  for (size_t at = 0; at < size; at += 64) {
    const size_t n = std::min<size_t>(64, size - at);
    const char *const w = begin + at;
    const uint64_t quotes = o.quoting ? byte_bits(w, n, o.quote) : 0;
    const uint64_t lf = byte_bits(w, n, '\n');
    while (cur < n) {
      const uint64_t ahead = quotes & bit_range(cur, 64);
      const unsigned q = ahead ? static_cast<unsigned>(__builtin_ctzll(ahead)) : 64;
      const uint64_t lfBits = lf & bit_range(cur, std::min<unsigned>(q, 64));
      lfs += popcount64(lfBits);
      if (!inside && lfBits) {
        whole = at + (63 - static_cast<unsigned>(__builtin_clzll(lfBits))) + 1;
        linesAtWhole = lfs;
      }
      if (q == 64) {
        cur = 64;
        break;
      }
      const size_t a = at + q;  // a quote
      if (!inside) {
        cur = q + 1;
        if (a == 0 || begin[a - 1] == o.delimiter || begin[a - 1] == '\n') inside = true;
        continue;
      }
      if (a + 1 >= size) {  // whether it closes the field is not held yet
        *lines = linesAtWhole;
        return whole;
      }
      const char after = begin[a + 1];
      if (after == o.quote) {
        cur = q + 2;
        continue;
      }
      inside = false;
      if (after == o.delimiter) {
        cur = q + 2;
      } else if (after == '\n') {
        cur = q + 2;
        whole = a + 2;
        linesAtWhole = ++lfs;
      } else if (after == '\r') {
        if (a + 2 >= size) {
          *lines = linesAtWhole;
          return whole;
        }
        if (begin[a + 2] != '\n') {
          *failing = true;
          return a + 3;
        }
        cur = q + 3;
        whole = a + 3;
        linesAtWhole = ++lfs;
      } else {
        *failing = true;
        return a + 2;
      }
    }
    cur = cur >= 64 ? cur - 64 : 0;
  }
  *lines = linesAtWhole;
  return whole;
}

void CsvBlockReader::hand_out(size_t bytes, int64_t lines, CsvBlock *block) {
  const size_t rest = held_ - bytes;
  std::unique_ptr<char[]> next;
  size_t capacity = 0;
  if (!done_ && (!sourceDone_ || rest > 0)) {
    capacity = std::max(blockBytes_, 2 * rest);
    next.reset(new char[capacity + 1]);
    std::memcpy(next.get(), buf_.get() + bytes, rest);
  }
  block->firstLine = line_;
  line_ += lines;
  block->bytes = std::move(buf_);
  block->size = bytes;
  buf_ = std::move(next);
  capacity_ = capacity;
  held_ = done_ ? 0 : rest;
}

int CsvBlockReader::next(CsvBlock *block, std::string *error) {
  for (;;) {
    if (done_) return 0;
    fill();
    bool failing = false;
    int64_t lines = 0;  // not needed after the last block
    // At the end every byte goes, the parser finding what the last record
    // holds; after a failure a record cut short by it does not.
    size_t whole = sourceDone_ && failure_.empty() ? held_ : cut(&failing, &lines);
    if (failing) done_ = true;
    if (whole > 0) {
      hand_out(whole, lines, block);
      return 1;
    }
    if (!failure_.empty()) {
      *error = failure_;
      done_ = true;
      return -1;
    }
    if (sourceDone_) return 0;
    // A full block without a record end: a record longer than the block.
    if (held_ >= format_.options.max_record_bytes) {
      *error = "a record longer than " + std::to_string(format_.options.max_record_bytes) + " bytes" +
               at_source_line(line_, format_.name);
      done_ = true;
      return -1;
    }
    capacity_ *= 2;
    std::unique_ptr<char[]> bigger(new char[capacity_ + 1]);
    std::memcpy(bigger.get(), buf_.get(), held_);
    buf_ = std::move(bigger);
  }
}

bool parse_csv_block(char *bytes, size_t size, int64_t firstLine, const CsvBlockFormat &format,
                     std::vector<Slot> *values, std::vector<int64_t> *lines, std::string *error) {
  CsvReader reader(bytes, size, format.name, format.options, format.width, firstLine);
  const size_t width = format.width;
  std::string why;
  while (reader.next(&why)) {
    const CsvFields fields = reader.fields();
    const size_t n = std::min(width, fields.size());
    const size_t at = values->size();
    values->resize(at + width);
    Slot *out = values->data() + at;
    // The parser is past the record: the byte after each field (a
    // separator, quote, CR or LF of its own, or the block's room) is free.
    for (size_t i = 0; i < n; ++i) {
      if (fields.is_null(i)) {
        out[i] = Slot::null();
        continue;
      }
      char *fieldEnd = bytes + (fields[i].data() - bytes) + fields[i].size();
      *fieldEnd = '\0';
      out[i] = Slot::of_text(fields[i], true);
    }
    for (size_t i = n; i < width; ++i) out[i] = Slot::null();
    lines->push_back(reader.line());
  }
  if (why.empty()) return true;
  *error = why;
  return false;
}

}  // namespace tabulon::sql

#include "sql/source/source.h"

namespace tabulon::sql {

std::unique_ptr<CsvBlockReader> Source::csv_blocks(size_t blockBytes) {
  (void)blockBytes;
  return nullptr;
}

}  // namespace tabulon::sql
