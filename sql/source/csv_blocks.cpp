#include "sql/source/csv_blocks.h"

#include <algorithm>
#include <cstring>

#include "sql/common/source_place.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabulon::sql {
namespace {

// The LFs in [p, end): a block's line count, sixteen bytes a step where
// SSE2 is there.
int64_t count_lfs(const char *p, const char *end) {
  int64_t n = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    n += __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))));
    p += 16;
  }
#endif
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

const char *find_byte(const char *p, const char *end, char c) {
  const void *at = std::memchr(p, c, static_cast<size_t>(end - p));
  return at ? static_cast<const char *>(at) : end;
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

// Follows the parser's states from the held bytes' start, a record start:
// outside a quoted field only LFs (record ends) and quotes that open a field
// count; inside one only its quotes. A quote opens a field only at the
// field's start, so one inside an unquoted field (5" screen) changes
// nothing. What follows a closing quote is checked as the parser checks it:
// a separator, LF or CRLF, else the record fails there.
size_t CsvBlockReader::cut(bool *failing) const {
  *failing = false;
  const char *const begin = buf_.get();
  const char *const end = begin + held_;
  const CsvOptions &o = format_.options;
  size_t whole = 0;
  const char *p = begin;
  for (;;) {
    // Outside quotes, at p.
    const char *q = o.quoting ? find_byte(p, end, o.quote) : end;
    const void *lf = memrchr(p, '\n', static_cast<size_t>(q - p));
    if (lf) whole = static_cast<size_t>(static_cast<const char *>(lf) - begin) + 1;
    if (q == end) return whole;
    p = q + 1;
    if (q != begin && q[-1] != o.delimiter && q[-1] != '\n') continue;  // an ordinary byte
    // Inside a quoted field: to its closing quote.
    for (;;) {
      q = find_byte(p, end, o.quote);
      if (q + 1 >= end) return whole;  // the field's end is not held yet
      if (q[1] != o.quote) break;
      p = q + 2;
    }
    const char after = q[1];
    if (after == o.delimiter) {
      p = q + 2;
    } else if (after == '\n') {
      p = q + 2;
      whole = static_cast<size_t>(p - begin);
    } else if (after == '\r') {
      if (q + 2 == end) return whole;
      if (q[2] != '\n') {
        *failing = true;
        return static_cast<size_t>(q + 3 - begin);
      }
      p = q + 3;
      whole = static_cast<size_t>(p - begin);
    } else {
      *failing = true;
      return static_cast<size_t>(q + 2 - begin);
    }
  }
}

void CsvBlockReader::hand_out(size_t bytes, CsvBlock *block) {
  const size_t rest = held_ - bytes;
  std::unique_ptr<char[]> next;
  size_t capacity = 0;
  if (!done_ && (!sourceDone_ || rest > 0)) {
    capacity = std::max(blockBytes_, 2 * rest);
    next.reset(new char[capacity + 1]);
    std::memcpy(next.get(), buf_.get() + bytes, rest);
  }
  block->firstLine = line_;
  line_ += count_lfs(buf_.get(), buf_.get() + bytes);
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
    // At the end every byte goes, the parser finding what the last record
    // holds; after a failure a record cut short by it does not.
    size_t whole = sourceDone_ && failure_.empty() ? held_ : cut(&failing);
    if (failing) done_ = true;
    if (whole > 0) {
      hand_out(whole, block);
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
