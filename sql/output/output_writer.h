// The shell's output modes: a writer receives the column names once, then the
// rows of one statement, then finish(), and prints them in its mode.
//
//   list      fields joined by the separator, NULL as the null text, no
//             quoting; the header line (when asked) comes with the first row
//   csv       RFC 4180: a field holding ',', '"', CR or LF is quoted, its
//             quotes doubled; NULL is an empty unquoted field (or the null
//             text), an empty text is "" so that the two stay apart; records
//             end in CR LF
//   tsv       tab-separated, quoted the same way but only where it must be
//             (a field holding a tab, CR or LF, or starting with '"'), so
//             that a reader without quoting reads every other field as
//             written; NULL and an empty text are both empty; records end in LF
//   (in both, a record of one empty field is written "", as readers skip
//   blank lines)
//   json      one array of objects, one object per line; [] for no rows
//   ndjson    one object per line; nothing for no rows
//   table     a box of Unicode line characters, columns aligned by display
//             width; a table wider than max_width has its widest columns cut
//             to one width, each cell at a grapheme cluster boundary with '…'
//   markdown  a pipe table, columns aligned by display width, the markup
//             characters (kMarkdownEscaped) escaped with a backslash so that
//             cells render as their text; never cut, since a document's
//             renderer lays it out again
//
// csv, tsv, table and markdown always print the header record when asked
// (table and markdown always have one), also for a statement without rows.
// JSON keys are the column names, a repeated name getting "_2", "_3", ...;
// ill-formed UTF-8 is written with U+FFFD for each maximal ill-formed
// subpart, so that the output always parses. table and markdown show C0
// controls and DEL as the Control Pictures (U+2400..U+2421), C1 controls and
// ill-formed bytes as U+FFFD, line and paragraph separators as U+2424, and
// hold every row until finish(), since a column's width is that of its widest
// cell. Integers are right-aligned there when a column holds nothing else.
//
// Output is gathered in a buffer of the writer's own and handed to the FILE
// in blocks (with flush_rows, at every row); a failed write (a full disk, a
// closed pipe) makes that call and every later one return false, with
// error() naming the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/common/slot.h"
#include "sql/output/output_buffer.h"

namespace tabulon::sql {

// One value of a row as a writer sees it; the text is borrowed for the call.
struct Cell {
  ValueType type = ValueType::Null;
  int64_t integer = 0;
  std::string_view text;  // UTF-8 bytes as they came (may be ill-formed), for a Text; a Real's printed form

  static Cell null() { return Cell(); }
  static Cell of_integer(int64_t v) { return Cell{ValueType::Integer, v, {}}; }
  static Cell of_text(std::string_view bytes) { return Cell{ValueType::Text, 0, bytes}; }
  // A REAL, printed already (format_real): a number, never quoted.
  static Cell of_real(std::string_view printed) { return Cell{ValueType::Real, 0, printed}; }
};

enum class OutputMode { List, Csv, Tsv, Json, Ndjson, Table, Markdown };

// The mode a name stands for ("list", "csv", ...); false for an unknown name.
bool parse_output_mode(std::string_view name, OutputMode *mode);
// "list, csv, tsv, json, ndjson, table, markdown", for messages.
const char *output_mode_names();
const char *output_mode_name(OutputMode mode);

struct OutputOptions {
  std::string separator = "|";  // list
  std::string null_text;        // how NULL prints in list, csv, tsv, table, markdown
  bool header = false;          // list, csv, tsv: a line of column names (table and markdown always have one)
  size_t max_width = 0;         // table: the widest a line may be, in cells; 0 for no limit
  bool crlf = true;             // csv: records end in CR LF; false for LF
  bool flush_rows = false;      // hand each row to the FILE at once (a terminal watching)
};

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  OutputWriter(const OutputWriter &) = delete;
  OutputWriter &operator=(const OutputWriter &) = delete;

  // Once, before the rows.
  bool begin(const std::vector<std::string> &names);
  // A row of as many cells as there are names.
  bool row(const Cell *cells, size_t count);
  bool row(const std::vector<Cell> &cells) { return row(cells.data(), cells.size()); }
  // Once, after the last row (also after a statement failed part way, so that
  // what was printed is complete): writes what is held and flushes the FILE.
  bool finish();

  // Why the last call returned false.
  const std::string &error() const { return error_; }

 protected:
  OutputWriter(FILE *out, const OutputOptions &options) : file_(out), options_(options) {}

  virtual void on_begin(const std::vector<std::string> &names) = 0;
  virtual void on_row(const Cell *cells) = 0;
  virtual void on_finish() = 0;

  // Hands the buffer to the FILE once it has grown past a block; false (and
  // the writer failed) when the write fails.
  bool drain_if_full() { return out_.size() < kBlock || drain(); }
  bool drain();
  bool failed() const { return !error_.empty(); }

  static constexpr size_t kBlock = 1 << 16;
  OutputBuffer out_{kBlock + 4096};  // bytes not yet handed to the FILE
  FILE *const file_;
  const OutputOptions options_;
  size_t columns_ = 0;

 private:
  enum class Stage { New, Rows, Done };
  bool fail(std::string message);
  Stage stage_ = Stage::New;
  std::string error_;
};

// A writer for mode that prints to out (not owned; it must outlive the writer).
std::unique_ptr<OutputWriter> make_output_writer(OutputMode mode, const OutputOptions &options,
                                                 FILE *out);

}  // namespace tabulon::sql
