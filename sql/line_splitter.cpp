/*
 * Cuts a byte stream into numbered lines without copying them out of the block. Both public calls
 * take complete lines first and refill only when none is left, since refilling moves the bytes
 * that earlier views point at. Once the source is done, the unterminated rest becomes the last
 * line.
 */
#include "sql/line_splitter.h"

#include <cstring>

namespace tabulon::sql {

namespace {

// Folds only a, so b must be given in lower case.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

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

// A block of size zero would stay at zero when refill doubles it.
LineSplitter::LineSplitter(ByteReader &source, NewlineMode mode, size_t blockSize)
    : source_(source), mode_(mode), block_(blockSize < 2 ? 2 : blockSize) {}

const char *LineSplitter::find_end(const char *from, const char *to) const {
  if (mode_ == NewlineMode::Lf) {
    return static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
  }
  for (const char *p = from; p < to; p++) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return nullptr;
}

bool LineSplitter::take(Line *line) {
  const char *begin = block_.data() + pos_;
  const char *stop = block_.data() + end_;
  const char *e = find_end(begin, stop);
  if (!e) return false;
  size_t next = static_cast<size_t>(e - block_.data()) + 1;
  if (*e == '\r') {
    // Whether an LF follows is unknown until the next read.
    if (e + 1 == stop && !sourceDone_) return false;
    // With "a\r" read and "\nb" still to come, the line waits for the refill, then ends here with
    // both bytes skipped.
    if (e + 1 < stop && e[1] == '\n') next++;
  }
  line->text = std::string_view(begin, static_cast<size_t>(e - begin));
  line->number = ++number_;
  pos_ = next;
  return true;
}

bool LineSplitter::take_last(Line *line) {
  if (pos_ == end_) return false;
  line->text = std::string_view(block_.data() + pos_, end_ - pos_);
  line->number = ++number_;
  pos_ = end_;
  return true;
}

int LineSplitter::refill(std::string *error) {
  if (sourceDone_) return 0;
  // Keep the unsplit tail at the front; grow only when it fills the block.
  if (pos_ > 0) {
    std::memmove(block_.data(), block_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // A full block would leave the read no room. A 200,000-byte line takes a 64 KiB block through
  // 128 to 256 KiB.
  if (end_ == block_.size()) block_.resize(block_.size() * 2);
  const long n = source_.read(block_.data() + end_, block_.size() - end_, error);
  if (n < 0) return -1;
  if (n == 0) sourceDone_ = true;
  end_ += static_cast<size_t>(n);
  // Also returned on the read that finds the end, so that the caller tries take again: a final CR
  // held back until now can then end its line.
  return 1;
}

int LineSplitter::next(Line *line, std::string *error) {
  for (;;) {
    if (take(line)) return 1;
    const int r = refill(error);
    if (r < 0) return -1;
    if (r == 0) return take_last(line) ? 1 : 0;
  }
}

int LineSplitter::next_batch(std::vector<Line> *lines, size_t maxLines, std::string *error) {
  // Otherwise the loop would take nothing, read the source to its end and append all of it as one
  // line.
  if (maxLines == 0) return 1;
  for (;;) {
    Line line;
    size_t taken = 0;
    while (taken < maxLines && take(&line)) {
      lines->push_back(line);
      taken++;
    }
    if (taken > 0) return 1;
    const int r = refill(error);
    if (r < 0) return -1;
    if (r == 0) {
      if (!take_last(&line)) return 0;
      lines->push_back(line);
      return 1;
    }
  }
}

}  // namespace tabulon::sql
