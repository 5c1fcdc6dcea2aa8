/*
 * Cuts a reader's bytes into lines inside one growing buffer, putting a NUL over each line end.
 * next() looks for a complete line in [pos_, end_) and calls refill() only when there is none;
 * refill() may move or reallocate the bytes, which ends the life of earlier views. unread_lines()
 * undoes the NULs with the bytes saved in ends_, so it has to run before another call clears ends_
 * or moves the block.
 */
#include "sql/source/line_splitter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sql/common/ascii.h"

namespace tabulon::sql {

bool parse_newline_mode(std::string_view word, NewlineMode *out) {
  if (ascii_iequal(word, "lf")) {
    *out = NewlineMode::Lf;
  } else if (ascii_iequal(word, "any")) {
    *out = NewlineMode::Any;
  } else {
    return false;
  }
  return true;
}

// At least two bytes: make_room() grows by doubling, which would never end from a size of zero.
LineSplitter::LineSplitter(ByteReader &source, NewlineMode mode, size_t blockSize, std::string name)
    : source_(source), mode_(mode), name_(std::move(name)), block_(blockSize < 2 ? 2 : blockSize) {}

const char *find_line_end(const char *from, const char *to, NewlineMode mode) {
  if (mode == NewlineMode::Lf) {
    return static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
  }
  const char *p = from;
#if defined(__SSE2__)
  // Sixteen bytes a step for the first CR or LF, as the CSV reader does.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (to - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    // Bit i of the mask stands for byte p[i], so the lowest set bit is the earliest line end: a
    // mask of 0x28 gives p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // The last bytes, fewer than sixteen after the SSE2 loop, go one at a time, since a full load
  // could read past `to`.
  for (; p < to; p++) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return nullptr;
}

bool LineSplitter::take_any(Line *line) {
  char *begin = block_.data() + pos_;
  const char *stop = block_.data() + end_;
  char *e = const_cast<char *>(find_line_end(begin, stop, mode_));
  if (!e) return false;
  size_t next = static_cast<size_t>(e - block_.data()) + 1;
  if (*e == '\r') {
    // Whether an LF follows is unknown until the next read.
    if (e + 1 == stop && !sourceDone_) return false;
    // For "ab\r\ncd" the CR is at 2 and next becomes 4, so the LF does not come back as an empty
    // line.
    if (e + 1 < stop && e[1] == '\n') next++;
  }
  // number_ has not moved on yet, hence the + 1; ends_[k] then belongs to line endsFirst_ + k.
  if (ends_.empty()) endsFirst_ = number_ + 1;
  ends_.push_back(*e);
  *e = '\0';
  line->text = std::string_view(begin, static_cast<size_t>(e - begin));
  line->number = ++number_;
  pos_ = next;
  return true;
}

bool LineSplitter::take_last(Line *line) {
  if (pos_ == end_) return false;
  block_[end_] = '\0';  // refill keeps this byte free
  line->text = std::string_view(block_.data() + pos_, end_ - pos_);
  line->number = ++number_;
  pos_ = end_;
  return true;
}

void LineSplitter::make_room(size_t bytes) {
  if (pos_ > 0) {
    std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Doubling keeps the copying for a long line low: 7 bytes held in a block of 8 with 2 wanted
  // grow it to 16.
  size_t size = block_.size();
  while (size - end_ < bytes) size *= 2;
  if (size != block_.size()) block_.resize(size);
}

int LineSplitter::refill(std::string *error) {
  if (sourceDone_) return 0;
  if (end_ - pos_ > kMaxLineBytes) {
    *error = "'" + name_ + "': a line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return -1;
  }
  // Keep the unsplit tail at the front; grow only when it fills the block.
  // One byte stays free past the data for the NUL after a last line.
  make_room(2);
  // make_room(2) leaves at least one byte to read after the NUL's is set aside; a capacity of zero
  // would return 0 and pass for the end of the input.
  const long n = source_.read(block_.data() + end_, block_.size() - end_ - 1, error);
  if (n < 0) return -1;
  // Still returns 1 on the read that finds the end, so that next() runs take() once more with
  // sourceDone_ set. That releases a CR held back at the end of the block; the call after it
  // returns 0 and leads to take_last().
  if (n == 0) sourceDone_ = true;
  end_ += static_cast<size_t>(n);
  return 1;
}

int LineSplitter::next(Line *line, std::string *error) {
  ends_.clear();
  for (;;) {
    if (take(line)) return 1;
    const int r = refill(error);
    if (r < 0) return -1;
    if (r == 0) return take_last(line) ? 1 : 0;
  }
}

void LineSplitter::unread_lines(const Line *lines, size_t n) {
  if (n == 0) return;
  const char *const stop = block_.data() + end_;
  for (size_t i = 0; i < n; i++) {
    char *end = const_cast<char *>(lines[i].text.data()) + lines[i].text.size();
    if (end >= stop) continue;  // a last line without a line end
    const size_t k = static_cast<size_t>(lines[i].number - endsFirst_);
    // Lines split in Any mode recorded their line end; the rest had an LF.
    *end = lines[i].number >= endsFirst_ && k < ends_.size() ? ends_[k] : '\n';
  }
  pos_ = static_cast<size_t>(lines[0].text.data() - block_.data());
  number_ = lines[0].number - 1;
  ends_.clear();
}

// Held bytes go out first and are not topped up from the source, so a result below cap does not
// mean the end. number_ stays as it is; the caller reports the line ends it passed through
// unread_bytes().
long LineSplitter::read_bytes(char *buf, size_t cap, std::string *error) {
  if (pos_ < end_) {
    const size_t n = std::min(cap, end_ - pos_);
    std::memcpy(buf, block_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  if (sourceDone_) return 0;
  const long n = source_.read(buf, cap, error);
  if (n == 0) sourceDone_ = true;
  return n;
}

void LineSplitter::unread_bytes(std::string_view bytes, int64_t linesRead) {
  number_ += linesRead;
  ends_.clear();
  if (bytes.empty()) return;
  // Too little room before pos_: the tail moves up to open a gap. With 6 bytes to return, pos_ 4
  // and a tail of 10, the tail ends up at [6, 16) and pos_ at 0. The extra byte asked for keeps
  // room for take_last()'s NUL. bytes must not view block_, which may be reallocated here.
  if (pos_ < bytes.size()) {
    const size_t tail = end_ - pos_;
    make_room(bytes.size() + 1);
    std::memmove(block_.data() + bytes.size(), block_.data(), tail);
    end_ = bytes.size() + tail;
    pos_ = bytes.size();
  }
  pos_ -= bytes.size();
  std::memcpy(block_.data() + pos_, bytes.data(), bytes.size());
}

}  // namespace tabulon::sql
