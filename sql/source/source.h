// Table sources: lines of a file or of standard input, CSV and TSV records.
// Each yields batches of rows; a batch's texts live in the source's own
// block and stay valid until the next batch is asked for, so a text is
// copied only when an operator must keep it past its batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/source/line_blocks.h"

namespace tabulon::sql {
class CsvBlockReader;
}
#include "sql/common/slot.h"

namespace tabulon {
class Connection;
}

namespace tabulon::sql {

struct Batch {
  size_t width = 0;            // columns per row
  std::vector<Slot> values;    // rows() * width, row after row
  std::vector<int64_t> lines;  // the input line each row starts on

  size_t rows() const { return lines.size(); }
  const Slot *row(size_t i) const { return values.data() + i * width; }
  void clear() {
    values.clear();
    lines.clear();
  }
};

// Rows made of another source's rows one by one, each followed by the rows
// it makes (a join's probe: a left row, then its matches). One per thread:
// it keeps buffers and per-thread objects (collators) of its own.
class RowExpansion {
 public:
  virtual ~RowExpansion() = default;
  // The width of the rows made.
  virtual size_t width() const = 0;
  // Replaces the input rows in *values (of the input's width) and their
  // lines in *lines by the rows made of them, each with its input row's
  // line. The buffers' memory is kept from call to call. False with *error
  // (without the row's place) and *failedLine, the line of the input row
  // that failed; the rows made before it are there.
  virtual bool expand(std::vector<Slot> *values, std::vector<int64_t> *lines, std::string *error,
                      int64_t *failedLine) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual const std::vector<std::string> &columns() const = 0;
  // Fills b with the next rows. False at the end, or on a failure with
  // *error set; the rows of earlier batches stay good.
  virtual bool next(Batch &b, std::string *error) = 0;
  // The rows of the last batch from row `first` on were not used (a LIMIT
  // was met). A source that outlives the statement (standard input) keeps
  // them for the next statement; others ignore this.
  virtual void unread_from(size_t first) { (void)first; }
  // How far through its input the source is, in bytes (see
  // ByteReader::position); false when that is not known.
  virtual bool position(uint64_t *done, uint64_t *total) const {
    (void)done;
    (void)total;
    return false;
  }
  // The input as a message names it: 'path', or 'stdin'.
  virtual const std::string &name() const = 0;
  // For a source whose rows are the lines of its bytes, read afresh and by
  // nobody else: its bytes in blocks of whole lines (of about blockBytes),
  // for workers that split the lines themselves. Each line is then a row
  // of the source's one column, and next() is not called. Null for every
  // other source.
  virtual std::unique_ptr<LineBlockReader> line_blocks(size_t blockBytes) {
    (void)blockBytes;
    return nullptr;
  }
  // Likewise for a source of CSV or TSV records: its bytes past the header
  // in blocks of whole records, for workers that parse them. Null for every
  // other source, and for one that must give back what it reads past its
  // last record (standard input).
  virtual std::unique_ptr<CsvBlockReader> csv_blocks(size_t blockBytes);

  // For a source whose rows are made of an input's rows one by one (a
  // join): from now on next(), line_blocks() and csv_blocks() give that
  // input's rows, which the reader turns into this source's rows through an
  // expansion() of its own on each thread. False, and nothing changes, for
  // every other source. Called before the first row is read.
  virtual bool hand_input_rows() { return false; }
  // An expansion on conn, a connection equal to the one the source was
  // opened on. Null with *error when it cannot be made.
  virtual std::unique_ptr<RowExpansion> expansion(Connection &conn, std::string *error) const {
    (void)conn;
    *error = "rows are not expanded";
    return nullptr;
  }
};

}  // namespace tabulon::sql
