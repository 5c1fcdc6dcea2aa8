#include "sql/source/csv_reader.h"
#include "sql/common/source_place.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sql/common/unique_names.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabulon::sql {

namespace {

// The first separator or LF at or after p, or end. Unquoted fields are
// short and many, so sixteen bytes are tested a step where SSE2 is there.
const char *find_field_end(const char *p, const char *end, char delimiter) {
#if defined(__SSE2__)
  const __m128i delim = _mm_set1_epi8(delimiter);
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, delim), _mm_cmpeq_epi8(v, lf)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != delimiter && *p != '\n') ++p;
  return p;
}

// The first quote or LF at or after p, or end: inside quotes only the
// closing quote matters, and LFs for the line count.
const char *find_quote_or_lf(const char *p, const char *end, char quote) {
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(quote);
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, lf)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != quote && *p != '\n') ++p;
  return p;
}

// The end of a field's bytes before a record end at q: a CR of a CRLF is
// not the field's.
const char *before_cr(const char *fieldStart, const char *q) {
  return q > fieldStart && q[-1] == '\r' ? q - 1 : q;
}

bool option_char(const char *option, std::string_view text, char *out, std::string *error) {
  if (text == "\\t") {
    *out = '\t';
    return true;
  }
  const bool ok = text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80 &&
                  text[0] != '\r' && text[0] != '\n';
  if (!ok) {
    *error = std::string(option) + " must be one ASCII character other than CR and LF, not '" +
             std::string(text) + "'";
    return false;
  }
  *out = text[0];
  return true;
}

constexpr char kBom[] = "\xEF\xBB\xBF";

}  // namespace

bool CsvOptions::set_delimiter(std::string_view text, std::string *error) {
  return option_char("delim", text, &delimiter, error);
}

bool CsvOptions::set_quote(std::string_view text, std::string *error) {
  if (text.empty()) {
    quoting = false;
    return true;
  }
  quoting = option_char("quote", text, &quote, error);
  return quoting;
}

bool CsvOptions::check(std::string *error) const {
  if (quoting && quote == delimiter) {
    *error = "delim and quote must differ";
    return false;
  }
  if (delimiter == '\r' || delimiter == '\n' || (quoting && (quote == '\r' || quote == '\n'))) {
    *error = "delim and quote cannot be CR or LF";
    return false;
  }
  return true;
}

CsvReader::CsvReader(ByteReader &input, std::string name, CsvOptions options, size_t blockSize)
    : input_(&input), name_(std::move(name)), options_(options), capacity_(std::max<size_t>(blockSize, 4)) {
  owned_.reset(new char[capacity_]);
  block_ = owned_.get();
}

CsvReader::CsvReader(char *bytes, size_t size, std::string name, CsvOptions options, size_t columns,
                     int64_t firstLine)
    : name_(std::move(name)), options_(options), block_(bytes), capacity_(size), end_(size),
      eof_(true), opened_(true), width_(columns), nextLine_(firstLine) {}

CsvReader::~CsvReader() = default;

bool CsvReader::fail(std::string message, std::string *error) {
  failure_ = std::move(message);
  *error = failure_;
  return false;
}

// Moves the unfinished record to the block's start and reads at least as
// many new bytes as it already has (or to the end), so that parsing it again
// from its start costs no more than the bytes read; a record holding more
// than half the block doubles it.
bool CsvReader::refill(std::string *error) {
  const size_t partial = end_ - begin_;
  if (partial >= options_.max_record_bytes) {
    return fail("a record longer than " + std::to_string(options_.max_record_bytes) +
                    " bytes" + at_source_line(nextLine_, name_),
                error);
  }
  if (partial > capacity_ / 2) {
    const size_t grown = capacity_ * 2;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
    if (!bigger) return fail("out of memory reading '" + name_ + "'", error);
    std::memcpy(bigger.get(), block_ + begin_, partial);
    owned_ = std::move(bigger);
    block_ = owned_.get();
    capacity_ = grown;
  } else if (begin_ > 0) {
    std::memmove(block_, block_ + begin_, partial);
  }
  begin_ = 0;
  end_ = partial;
  const size_t want = std::max<size_t>(partial, 1);
  size_t got = 0;
  while (!eof_ && got < want && end_ < capacity_) {
    std::string message;
    const long n = input_->read(block_ + end_, capacity_ - end_, &message);
    if (n < 0) return fail(message, error);
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    got += static_cast<size_t>(n);
  }
  return true;
}

// From p at a quote to just past the closing quote; the field's bytes are
// those between the quotes, doubled quotes still doubled.
CsvReader::Parse CsvReader::parse_quoted(const char *&p, const char *end, int64_t *lines) {
  const char quote = options_.quote;
  const char *content = p + 1;
  const char *q = content;
  bool escaped = false;
  for (;;) {
    q = find_quote_or_lf(q, end, quote);
    if (q < end && *q == '\n') {
      ++*lines;
      ++q;
      continue;
    }
    if (q == end) {
      if (!eof_) return Parse::NeedMore;
      parseError_ = "a quoted field has no closing quote";
      return Parse::Error;
    }
    if (q + 1 == end && !eof_) return Parse::NeedMore;  // a doubled quote may follow
    if (q + 1 < end && q[1] == quote) {
      escaped = true;
      q += 2;
      continue;
    }
    break;
  }
  if (escaped) escaped_.push_back(nFields_);
  add_field(content, q, true);
  p = q + 1;
  return Parse::Record;
}

inline void CsvReader::add_field(const char *begin, const char *end, bool quoted) {
  if (nFields_ == fields_.size()) fields_.resize(fields_.size() * 2 + 8);
  // An empty field written without quotes is NULL, "" the empty text: a
  // view without data tells the two apart.
  if (begin == end && !quoted && options_.empty_is_null) {
    fields_[nFields_++] = std::string_view();
    return;
  }
  fields_[nFields_++] = std::string_view(begin, static_cast<size_t>(end - begin));
}

// One record from begin, which is short of end; fields_ views its raw bytes.
// NeedMore when the bytes so far end inside the record and more may come.
CsvReader::Parse CsvReader::parse_record(const char *p, const char *end, const char **recordEnd,
                                         int64_t *lines) {
  nFields_ = 0;
  escaped_.clear();
  *lines = 1;
  const char delimiter = options_.delimiter;
  for (;;) {
    if (options_.quoting && p < end && *p == options_.quote) {
      const Parse parsed = parse_quoted(p, end, lines);
      if (parsed != Parse::Record) return parsed;
      if (p == end || (*p == '\r' && p + 1 == end)) {
        if (!eof_) return Parse::NeedMore;
        *recordEnd = end;
        return Parse::Record;
      }
      if (*p == delimiter) {
        ++p;
        continue;
      }
      if (*p == '\n' || (*p == '\r' && p[1] == '\n')) {
        *recordEnd = p + (*p == '\n' ? 1 : 2);
        return Parse::Record;
      }
      parseError_ = "text after the closing quote of a field";
      return Parse::Error;
    }
    const char *q = find_field_end(p, end, delimiter);
    if (q == end) {
      if (!eof_) return Parse::NeedMore;
      add_field(p, before_cr(p, end), false);
      *recordEnd = end;
      return Parse::Record;
    }
    if (*q == delimiter) {
      add_field(p, q, false);
      p = q + 1;
      continue;
    }
    add_field(p, before_cr(p, q), false);
    *recordEnd = q + 1;
    return Parse::Record;
  }
}

// Doubled quotes become one, in place: the field only gets shorter.
void CsvReader::unescape_fields() {
  const char quote = options_.quote;
  for (size_t index : escaped_) {
    std::string_view &field = fields_[index];
    char *const start = block_ + (field.data() - block_);
    const char *const end = start + field.size();
    char *out = start;
    const char *in = start;
    for (;;) {
      const auto *q = static_cast<const char *>(std::memchr(in, quote, static_cast<size_t>(end - in)));
      const size_t n = static_cast<size_t>((q == nullptr ? end : q + 1) - in);
      std::memmove(out, in, n);  // up to and with the first quote of a pair
      out += n;
      if (q == nullptr) break;
      in = q + 2;
    }
    field = std::string_view(start, static_cast<size_t>(out - start));
  }
}

bool CsvReader::read_record(std::string *error) {
  for (;;) {
    if (begin_ == end_) {
      if (eof_) return false;
      if (!refill(error)) return false;
      continue;
    }
    const char *recordEnd = nullptr;
    int64_t lines = 0;
    const char *start = block_ + begin_;
    const Parse parsed = parse_record(start, block_ + end_, &recordEnd, &lines);
    if (parsed == Parse::NeedMore) {
      if (!refill(error)) return false;
      continue;
    }
    if (parsed == Parse::Error) {
      return fail(std::string(parseError_) + at_source_line(nextLine_, name_),
                  error);
    }
    recordLine_ = nextLine_;
    nextLine_ += lines;
    recordStart_ = begin_;
    begin_ = static_cast<size_t>(recordEnd - block_);
    const bool blank = nFields_ == 1 && fields_[0].empty() &&
                       !(options_.quoting && *start == options_.quote);
    if (blank) continue;
    if (opened_ && nFields_ > width_) {
      return fail("a record of " + std::to_string(nFields_) + " fields, more than the " +
                      std::to_string(width_) + " columns" +
                      at_source_line(recordLine_, name_),
                  error);
    }
    if (!escaped_.empty()) unescape_fields();
    return true;
  }
}

bool CsvReader::open(std::string *error) {
  if (opened_) {
    if (failure_.empty()) return true;
    *error = failure_;
    return false;
  }
  while (!eof_ && end_ - begin_ < 3) {
    if (!refill(error)) return false;
  }
  if (end_ - begin_ >= 3 && std::memcmp(block_ + begin_, kBom, 3) == 0) begin_ += 3;
  error->clear();
  const bool first = read_record(error);
  if (!first && !error->empty()) return false;
  if (first) {
    // Each column gets a name of its own, as names are matched: a header
    // name keeps its spelling at its first use (in any ASCII case); a
    // repeat, and the cN of an empty name, get a suffix past every name
    // the header holds.
    UniqueNames names(true, nFields_);
    std::vector<bool> kept(nFields_, false);
    for (size_t i = 0; i < nFields_; ++i) {
      kept[i] = options_.header && !fields_[i].empty() && names.take(fields_[i]);
    }
    columns_.reserve(nFields_);
    for (size_t i = 0; i < nFields_; ++i) {
      if (kept[i]) {
        columns_.emplace_back(fields_[i]);
      } else if (options_.header && !fields_[i].empty()) {
        columns_.push_back(names.make(fields_[i]));
      } else {
        columns_.push_back(names.make("c" + std::to_string(i + 1)));
      }
    }
    pending_ = !options_.header;
  }
  width_ = columns_.size();
  opened_ = true;
  return true;
}

std::string_view CsvReader::unread() const {
  const size_t from = pending_ ? recordStart_ : begin_;
  return std::string_view(block_ + from, end_ - from);
}

bool CsvReader::next(std::string *error) {
  error->clear();
  if (!opened_ && !open(error)) return false;
  if (!failure_.empty()) {
    *error = failure_;
    return false;
  }
  if (pending_) {
    pending_ = false;
    return true;
  }
  return read_record(error);
}

}  // namespace tabulon::sql
