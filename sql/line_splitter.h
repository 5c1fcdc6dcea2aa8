// Splits a source's bytes into lines, each a view into the splitter's block
// with its 1-based number. Lines are found in place: only a line longer than
// the block makes the block grow.
//
// Newline modes:
// - Lf (the default): a line ends at LF; every other byte is kept, so a CR
//   before the LF stays at the end of the line.
// - Any: a line ends at LF, CRLF or a lone CR, and the line end is not part
//   of the line. A CRLF split across two reads is one line end.
// In both modes a last line without a line end counts; an empty input has no
// lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/byte_reader.h"

namespace tabulon::sql {

enum class NewlineMode { Lf, Any };

// "lf" or "any" (ASCII case ignored). False for anything else.
bool parse_newline_mode(std::string_view word, NewlineMode *out);

struct Line {
  std::string_view text;
  int64_t number = 0;  // 1-based
};

class LineSplitter {
 public:
  // source must outlive the splitter.
  LineSplitter(ByteReader &source, NewlineMode mode, size_t blockSize = 64 * 1024);

  // The next line: 1 with *line set, 0 at the end, -1 with *error set (the
  // source's message). The view stays valid until the next call.
  int next(Line *line, std::string *error);

  // Appends to *lines up to maxLines lines that all view one block: 1 when
  // it appended any, 0 at the end, -1 with *error set. The views stay valid
  // until the next call of next or next_batch.
  int next_batch(std::vector<Line> *lines, size_t maxLines, std::string *error);

 private:
  bool take(Line *line);           // a complete line from the block, if there is one
  bool take_last(Line *line);      // at the end: what is left, if anything
  int refill(std::string *error);  // 1 read more, 0 at the end, -1 failed
  const char *find_end(const char *from, const char *to) const;

  ByteReader &source_;
  NewlineMode mode_;
  std::vector<char> block_;
  size_t pos_ = 0, end_ = 0;  // unsplit bytes are [pos_, end_)
  bool sourceDone_ = false;
  int64_t number_ = 0;
};

}  // namespace tabulon::sql
