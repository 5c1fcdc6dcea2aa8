// A chunk of a source's rows as the pool's reader hands it to a worker: the
// rows' texts one after the other in one block, each followed by a NUL, with
// values viewing them; or, for a source of lines, whole lines as read, which
// the worker splits in place (each line one row, numbered from 1 in the
// block). What a worker makes of the rows lives beside this, in the chunk of
// the operator that runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/common/slot.h"
#include "sql/common/source_place.h"
#include "sql/source/csv_blocks.h"
#include "sql/source/source.h"
#include "sql/source/line_splitter.h"

namespace tabulon::sql {

// A block of lines holds chunk_rows lines of this many bytes (the word
// lists' lines are about 13): 64 KiB for the default chunk.
constexpr size_t kLineBlockBytesPerRow = 8;
// A block of CSV/TSV records, this many per row: records are wider.
constexpr size_t kCsvBlockBytesPerRow = 32;

struct SourceChunk {
  size_t width = 0;
  std::unique_ptr<char[]> block;
  size_t blockBytes = 0;
  std::vector<Slot> values;
  std::vector<int64_t> lines;
  bool ofLines = false;
  NewlineMode newline = NewlineMode::Lf;
  // A block of whole CSV/TSV records as cut, which the worker parses into
  // values and lines (parse_records) before it evaluates them; else null.
  const CsvBlockFormat *csv = nullptr;
  int64_t csvFirstLine = 0;
  // A block of lines whose rows a join's expansion made (make_rows): the
  // lines it held, else 0. Its rows' lines then count from 1 in the block,
  // as a block of lines' do; failedBlockLine is the line (in the block) of
  // the left row whose expansion failed, which its message lacks, else 0.
  size_t blockLines = 0;
  int64_t failedBlockLine = 0;
  // Whether the rows' lines count from 1 in the block.
  bool lines_in_block() const { return ofLines || blockLines > 0; }

  // Whether a text lies in the block, so that it lasts as long as the chunk.
  bool in_block(std::string_view t) const {
    const auto at = reinterpret_cast<uintptr_t>(t.data());
    const auto start = reinterpret_cast<uintptr_t>(block.get());
    return !t.empty() && at >= start && at + t.size() <= start + blockBytes;
  }
};

// Moves a block of records into c, for a worker to parse.
inline void take_records(CsvBlock b, const CsvBlockFormat &format, SourceChunk &c) {
  c.width = format.width;
  c.ofLines = false;
  c.block = std::move(b.bytes);
  c.blockBytes = b.size + 1;  // with the room for a last field's NUL
  c.csv = &format;
  c.csvFirstLine = b.firstLine;
  c.values.clear();
  c.lines.clear();
}

// On the worker: the rows of a block of records. False with *error set by
// the record that fails, its rows before it parsed.
inline bool parse_records(SourceChunk &c, std::string *error) {
  return parse_csv_block(c.block.get(), c.blockBytes - 1, c.csvFirstLine, *c.csv, &c.values, &c.lines, error);
}

// On the worker, before a chunk's rows are evaluated: a block of records
// parsed, then, when the pool reads a join's left input (expansion not
// null), the left rows replaced by the joined rows they make, whose texts
// stay where they lie (the block, the join's right table). False with
// *error after the rows made before the failure: an expansion's failure
// comes before the record that failed to parse, which follows every row.
// name: the source's, for a message.
inline bool make_rows(SourceChunk &c, RowExpansion *expansion, const std::string &name, std::string *error) {
  c.blockLines = 0;
  c.failedBlockLine = 0;
  const bool parsed = !c.csv || parse_records(c, error);
  if (!expansion) return parsed;
  if (c.ofLines) {
    // The lines as rows of one column, numbered in the block.
    c.values.clear();
    c.lines.clear();
    LineCursor cursor(c.block.get(), c.blockBytes - 1, c.newline);
    std::string_view line;
    while (cursor.next(&line)) {
      c.values.push_back(Slot::of_text(line, true));
      c.lines.push_back(static_cast<int64_t>(c.lines.size()) + 1);
    }
    c.width = 1;
    c.ofLines = false;
    c.blockLines = c.lines.size();
  }
  int64_t failedLine = 0;
  std::string failure;
  const bool expanded = expansion->expand(&c.values, &c.lines, &failure, &failedLine);
  c.width = expansion->width();
  if (expanded) return parsed;
  *error = std::move(failure);
  if (c.blockLines > 0) {
    c.failedBlockLine = failedLine;
  } else {
    *error += at_source_line(failedLine, name);
  }
  return false;
}

}  // namespace tabulon::sql
