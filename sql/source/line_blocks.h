// Blocks of whole lines, for sources whose rows are the lines of their bytes
// and whose lines are split by the workers of a pool rather than by the one
// thread that reads. The reader reads straight into a block and cuts it
// after its last line end; only the piece of a line past the cut is copied,
// into the next block. Whoever takes a block walks its lines with a
// LineCursor, in place. Cut and walked, the blocks give the lines (and the
// line ends) that a LineSplitter gives over the same bytes in the same
// newline mode: in Any mode a CR that ends a read is held back until the
// next byte shows whether an LF follows, so a CRLF never falls apart.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sql/source/byte_reader.h"
#include "sql/source/line_splitter.h"

namespace tabulon::sql {

struct LineBlock {
  // size bytes of whole lines (the last one without a line end only at the
  // input's end), then one byte of room for the NUL after such a last line.
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

class LineBlockReader {
 public:
  // source must outlive the reader; a block holds about blockBytes bytes (at
  // least one line, so a longer line makes a longer block). name is how a
  // message calls the input.
  LineBlockReader(ByteReader &source, NewlineMode mode, size_t blockBytes, std::string name);

  NewlineMode mode() const { return mode_; }
  // The next block: 1 with *block set, 0 at the end, -1 with *error set
  // ("cannot read 'f.txt': reason"), after the blocks of every line that was
  // whole before the failure.
  int next(LineBlock *block, std::string *error);

 private:
  void fill();                   // reads until the block is full, the input ends or fails
  size_t whole_lines() const;    // the bytes of the held lines that are known to have ended
  void hand_out(size_t bytes, LineBlock *block);
  void grow();

  ByteReader &source_;
  const NewlineMode mode_;
  const size_t blockBytes_;
  const std::string name_;
  std::unique_ptr<char[]> buf_;  // capacity_ + 1 bytes
  size_t capacity_ = 0;
  size_t held_ = 0;              // bytes read into buf_
  bool sourceDone_ = false;
  std::string failure_;          // the source's failure, reported once the lines before it are out
};

// The lines of a block, each ended in place by a NUL over its line end's
// first byte (so the block changes as it is walked).
class LineCursor {
 public:
  LineCursor(char *bytes, size_t size, NewlineMode mode) : at_(bytes), end_(bytes + size), mode_(mode) {}
  // The next line; false after the last.
  bool next(std::string_view *line) {
    if (at_ == end_) return false;
    char *e = mode_ == NewlineMode::Lf
                  ? static_cast<char *>(std::memchr(at_, '\n', static_cast<size_t>(end_ - at_)))
                  : const_cast<char *>(find_line_end(at_, end_, mode_));
    char *after;
    if (!e) {  // the input's last line, without a line end: the block has room for the NUL
      e = end_;
      after = end_;
    } else {
      after = e + 1;
      if (*e == '\r' && after != end_ && *after == '\n') ++after;
    }
    *e = '\0';
    *line = std::string_view(at_, static_cast<size_t>(e - at_));
    at_ = after;
    return true;
  }

 private:
  char *at_;
  char *const end_;
  const NewlineMode mode_;
};

}  // namespace tabulon::sql
