// A chunk of source rows on the pool and what a worker made of them: the
// records of the rows that passed WHERE, DISTINCT's hashes of them, or the
// records held for ORDER BY, and the first failure. The scan (scan.h) makes
// and evaluates chunks; the record consumer (record_consumer.h) takes them
// back in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/exec/group/distinct_rows.h"
#include "sql/exec/order/held_rows.h"
#include "sql/exec/pipeline/source_chunk.h"

namespace tabulon::sql {

// Chunks are made one after another and written by different workers: a
// cache line each keeps those writes apart.
struct alignas(64) ScanChunk : SourceChunk {
  size_t linesSplit = 0;  // of a block of lines, once evaluated

  // The records of the rows that passed WHERE, in input order; a text views
  // the block when it is a source text, else its copy in results.
  std::vector<Slot> records;
  size_t recordWidth = 0;
  std::string results;
  size_t keptRows = 0;
  // DISTINCT: what the look-up of each kept record needs, made here.
  std::vector<DistinctRows::Hashes> hashes;
  size_t kept() const { return keptRows; }
  const Slot *record(size_t r) const { return records.data() + r * recordWidth; }
  // ORDER BY: the records as the sort holds them, a small fixed record per
  // value, made on the worker; the texts stay where they lie.
  LargeBlock<Held> held;

  // The first row that failed, if one did: the rows before it are good.
  // failedLine is the row's line (in the block, for a block of lines), or
  // 0 when the error names none.
  bool failed = false;
  std::string error;
  int64_t failedLine = 0;

  bool done = false;  // under the queue's mutex

  size_t rows() const { return lines.size(); }
  const Slot *row(size_t r) const { return values.data() + r * width; }
};

}  // namespace tabulon::sql
