// Splits a source's bytes into lines, each a view into the splitter's block
// with its 1-based number. Lines are found in place: only a line longer than
// the block makes the block grow. Each line handed out is followed by a NUL
// in the block (its line end's first byte makes way for it), so that it can
// be handed on as a terminated string without a copy.
//
// Newline modes:
// - Lf (the default): a line ends at LF; every other byte is kept, so a CR
//   before the LF stays at the end of the line.
// - Any: a line ends at LF, CRLF or a lone CR, and the line end is not part
//   of the line. A CRLF split across two reads is one line end.
// In both modes a last line without a line end counts; an empty input has no
// lines.
//
// The lines of the last batch can be given back (a statement that stopped
// early leaves them to the next), and so can bytes read through bytes() (a
// CSV reader on the same input hands back what it read ahead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sql/source/byte_reader.h"

namespace tabulon::sql {

enum class NewlineMode { Lf, Any };

// "lf" or "any" (ASCII case ignored). False for anything else.
bool parse_newline_mode(std::string_view word, NewlineMode *out);

// The first byte in [from, to) that ends a line or starts a line end (LF, or
// in Any mode also CR); null when there is none.
const char *find_line_end(const char *from, const char *to, NewlineMode mode);

struct Line {
  std::string_view text;
  int64_t number = 0;  // 1-based
};

class LineSplitter {
 public:
  static constexpr size_t kMaxLineBytes = size_t{1} << 30;

  // source must outlive the splitter; name is how a message calls the input.
  LineSplitter(ByteReader &source, NewlineMode mode, size_t blockSize = 64 * 1024,
               std::string name = "input");

  // The mode may change between lines (a later statement on the same input).
  void set_mode(NewlineMode mode) { mode_ = mode; }
  NewlineMode mode() const { return mode_; }

  // The next line: 1 with *line set, 0 at the end, -1 with *error set (the
  // source's message). The view stays valid until the next call.
  int next(Line *line, std::string *error);

  // Appends to *lines up to maxLines lines that all view one block: 1 when
  // it appended any, 0 at the end, -1 with *error set. The views stay valid
  // until the next call of next or next_batch.
  int next_batch(std::vector<Line> *lines, size_t maxLines, std::string *error) {
    return next_each(maxLines, error, [lines](const Line &line) { lines->push_back(line); });
  }
  // The same, handing each line to add(const Line &) as it is found.
  template <class Add>
  int next_each(size_t maxLines, std::string *error, Add &&add);

  // Gives back n lines of the last batch, the last n it handed out: they
  // come again, with their numbers, from the next call.
  void unread_lines(const Line *lines, size_t n);

  // Reads bytes not yet split into lines, then the source's; lines handed
  // out later start after them.
  long read_bytes(char *buf, size_t cap, std::string *error);
  // Puts bytes back before the ones not yet split; linesRead line ends were
  // read past them, so later lines are numbered after those.
  void unread_bytes(std::string_view bytes, int64_t linesRead);
  // Bytes not yet split into lines.
  std::string_view pending() const { return std::string_view(block_.data() + pos_, end_ - pos_); }
  // Forgets the bytes not yet split (taken elsewhere with pending()).
  void drop_pending() { pos_ = end_; }
  // After the end: a terminal can be read again.
  void rearm() { sourceDone_ = false; }
  int64_t lines_read() const { return number_; }

 private:
  bool take(Line *line);           // a complete line from the block, if there is one
  bool take_any(Line *line);       // the same in Any mode
  bool take_last(Line *line);      // at the end: what is left, if anything
  int refill(std::string *error);  // 1 read more, 0 at the end, -1 failed
  void make_room(size_t bytes);    // at least `bytes` free past end_, unsplit bytes kept

  ByteReader &source_;
  NewlineMode mode_;
  std::string name_;
  std::vector<char> block_;
  size_t pos_ = 0, end_ = 0;  // unsplit bytes are [pos_, end_)
  bool sourceDone_ = false;
  int64_t number_ = 0;
  // In Any mode, the bytes the NULs of the last batch's lines replaced, by
  // line number from endsFirst_ on, so that lines given back are restored.
  std::vector<char> ends_;
  int64_t endsFirst_ = 1;
};

inline bool LineSplitter::take(Line *line) {
  if (mode_ != NewlineMode::Lf) return take_any(line);
  // The common case, kept short: the byte replaced is always an LF.
  char *begin = block_.data() + pos_;
  auto *e = static_cast<char *>(std::memchr(begin, '\n', end_ - pos_));
  if (!e) return false;
  *e = '\0';
  line->text = std::string_view(begin, static_cast<size_t>(e - begin));
  line->number = ++number_;
  pos_ = static_cast<size_t>(e - block_.data()) + 1;
  return true;
}

template <class Add>
int LineSplitter::next_each(size_t maxLines, std::string *error, Add &&add) {
  ends_.clear();
  if (maxLines == 0) return 1;
  for (;;) {
    Line line;
    size_t taken = 0;
    while (taken < maxLines && take(&line)) {
      add(line);
      taken++;
    }
    if (taken > 0) return 1;
    const int r = refill(error);
    if (r < 0) return -1;
    if (r == 0) {
      if (!take_last(&line)) return 0;
      add(line);
      return 1;
    }
  }
}

}  // namespace tabulon::sql
