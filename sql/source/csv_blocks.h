// Blocks of whole CSV/TSV records, for the workers of a pool to parse: the
// one thread that reads cuts its bytes at record starts, which it finds by
// following the quotes (a record end inside a quoted field is no cut), and
// the worker that takes a block parses it in place with the same CsvReader
// that reads a file on one thread. Cut and parsed, the blocks give the
// records, their lines and the first error a CsvReader gives over the same
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/common/slot.h"
#include "sql/source/byte_reader.h"
#include "sql/source/csv_reader.h"

namespace tabulon::sql {

// How the blocks of one input are parsed: the same for all of them.
struct CsvBlockFormat {
  CsvOptions options;
  size_t width = 0;  // the columns, from the header (or the first record)
  std::string name;  // of the input, for messages
};

struct CsvBlock {
  // size bytes from a record start, then one byte of room for the NUL after
  // a last field that ends the input.
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  int64_t firstLine = 1;  // the line the block starts on
};

class CsvBlockReader {
 public:
  // Goes on where a CsvReader that read the header stopped: held are the
  // bytes it read past it (from a record start, on line firstLine), then
  // source's. Blocks hold about blockBytes bytes (a longer record makes a
  // longer block).
  CsvBlockReader(ByteReader &source, std::string_view held, int64_t firstLine, CsvBlockFormat format,
                 size_t blockBytes);

  const CsvBlockFormat &format() const { return format_; }
  // The next block: 1 with *block set, 0 at the end, -1 with *error set
  // (the source's failure, or a record too long), after the blocks of every
  // record that was whole before.
  int next(CsvBlock *block, std::string *error);

 private:
  // Where the held bytes may be cut: past the last record end known, or
  // past the byte that makes a record fail (*failing set).
  size_t cut(bool *failing, int64_t *lines) const;
  void fill();
  void hand_out(size_t bytes, int64_t lines, CsvBlock *block);

  ByteReader &source_;
  const CsvBlockFormat format_;
  const size_t blockBytes_;
  std::unique_ptr<char[]> buf_;  // capacity_ + 1 bytes
  size_t capacity_ = 0;
  size_t held_ = 0;
  int64_t line_ = 1;        // of the held bytes' start
  bool sourceDone_ = false;
  bool done_ = false;       // the record that fails is handed out: nothing follows
  std::string failure_;
};

// Parses a block's records into rows of format.width values, each row's
// line in *lines. The fields are ended by a NUL in place. False with *error
// set (as a CsvReader words it, with the line) on the record that fails;
// the rows before it stay good.
bool parse_csv_block(char *bytes, size_t size, int64_t firstLine, const CsvBlockFormat &format,
                     std::vector<Slot> *values, std::vector<int64_t> *lines, std::string *error);

}  // namespace tabulon::sql
