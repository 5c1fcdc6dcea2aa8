#include "sql/source/line_blocks.h"

#include <algorithm>

namespace tabulon::sql {

LineBlockReader::LineBlockReader(ByteReader &source, NewlineMode mode, size_t blockBytes, std::string name)
    : source_(source), mode_(mode), blockBytes_(std::max<size_t>(1, blockBytes)), name_(std::move(name)) {}

void LineBlockReader::fill() {
  if (!buf_ && !sourceDone_) {
    capacity_ = blockBytes_;
    buf_.reset(new char[capacity_ + 1]);
  }
  while (held_ < capacity_ && !sourceDone_ && failure_.empty()) {
    std::string why;
    const long n = source_.read(buf_.get() + held_, capacity_ - held_, &why);
    if (n < 0) {
      failure_ = "cannot read " + why;
    } else if (n == 0) {
      sourceDone_ = true;
    } else {
      held_ += static_cast<size_t>(n);
    }
  }
}

size_t LineBlockReader::whole_lines() const {
  if (held_ == 0) return 0;
  const char *const begin = buf_.get();
  if (mode_ == NewlineMode::Lf) {
    const void *e = memrchr(begin, '\n', held_);
    return e ? static_cast<size_t>(static_cast<const char *>(e) - begin) + 1 : 0;
  }
  // Backwards to the last CR or LF: lines are short next to a block.
  for (const char *p = begin + held_; p != begin;) {
    --p;
    if (*p != '\n' && *p != '\r') continue;
    // A CR that ends what was read may be the first half of a CRLF.
    if (*p == '\r' && p + 1 == begin + held_ && !sourceDone_) continue;
    return static_cast<size_t>(p - begin) + 1;
  }
  return 0;
}

void LineBlockReader::hand_out(size_t bytes, LineBlock *block) {
  const size_t rest = held_ - bytes;
  std::unique_ptr<char[]> next;
  size_t capacity = 0;
  if (!sourceDone_ || rest > 0) {
    capacity = std::max(blockBytes_, 2 * rest);
    next.reset(new char[capacity + 1]);
    std::memcpy(next.get(), buf_.get() + bytes, rest);
  }
  block->bytes = std::move(buf_);
  block->size = bytes;
  buf_ = std::move(next);
  capacity_ = capacity;
  held_ = rest;
}

void LineBlockReader::grow() {
  capacity_ *= 2;
  std::unique_ptr<char[]> bigger(new char[capacity_ + 1]);
  std::memcpy(bigger.get(), buf_.get(), held_);
  buf_ = std::move(bigger);
}

int LineBlockReader::next(LineBlock *block, std::string *error) {
  for (;;) {
    fill();
    // At the end the last line counts without a line end; after a failure
    // a line cut short by it does not.
    const size_t whole = sourceDone_ && failure_.empty() ? held_ : whole_lines();
    if (whole > 0) {
      hand_out(whole, block);
      return 1;
    }
    if (!failure_.empty()) {
      *error = failure_;
      return -1;
    }
    if (sourceDone_) return 0;
    // A full block without a line end: a line longer than the block.
    if (held_ > LineSplitter::kMaxLineBytes) {
      *error = "cannot read '" + name_ + "': a line is longer than " +
               std::to_string(LineSplitter::kMaxLineBytes) + " bytes";
      return -1;
    }
    grow();
  }
}

}  // namespace tabulon::sql
