// ORDER BY as runs: each run of consecutive held rows is sorted on its own,
// stably, with its first keys converted once into a buffer that lives only
// while that run sorts; the sorted runs are then merged by a tournament over their
// heads, each head's first key converted once when it comes up. A tie goes
// to the earlier run, so runs of consecutive rows merge into the order one
// stable sort of all rows would give. Converted forms are thus held for a
// run at a time, never for every row at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/exec/order/held_rows.h"
#include "sql/exec/order/row_order.h"

namespace tabulon::sql {

// A sorted run: row indices in their order.
struct SortedRun {
  std::unique_ptr<uint32_t[]> rows;
  size_t size = 0;
};

// Consecutive rows of a run: n rows at rows, whose indices are first,
// first + 1, ...
struct RunPart {
  const Held *rows;
  size_t n;
  uint32_t first;
};

// Sorts the rows of parts (each width values) into run. Only the parts are
// read: more rows may be added to other blocks meanwhile.
void sort_run(const std::vector<RunPart> &parts, size_t width, RowOrder &order, SortedRun &run);

// Part of a sorted run still to merge.
struct RunRange {
  const uint32_t *at;
  const uint32_t *end;
};

class RunMerger {
 public:
  RunMerger(const HeldRows &rows, RowOrder &order, std::vector<RunRange> ranges);
  // The next row of the merged order; false when none is left.
  bool next(uint32_t *row);

 private:
  static constexpr size_t kNone = SIZE_MAX;
  void load_head(size_t r);
  size_t winner(size_t a, size_t b);

  const HeldRows &rows_;
  RowOrder &order_;
  std::vector<RunRange> ranges_;
  std::vector<FirstKey> heads_;
  std::vector<uint64_t> prefixes_;  // per run: its head's first key's prefix
  std::vector<std::u16string> units_;  // per run: its head's converted first key
  size_t leaves_ = 1;
  std::vector<size_t> tree_;  // winners: node i over 2i and 2i+1, leaves from leaves_
};

// Where the row at runs[s].rows[i] cuts each run: how many rows of each come
// before it in the merged order.
std::vector<size_t> cut_runs(const HeldRows &rows, const std::vector<SortedRun> &runs, size_t s, size_t i,
                             RowOrder &order);

// Places to cut the merge of runs into up to `slices` slices of about equal
// rows: (run, index) pairs in merged order, from sampled rows.
struct RunPlace {
  size_t run;
  size_t index;
};
std::vector<RunPlace> splitters(const HeldRows &rows, const std::vector<SortedRun> &runs, size_t slices,
                                RowOrder &order);

// Appends slice p of the merge of runs, the rows between splitters p - 1 and
// p (from the start, to the end; with no splitters, all of it), to out.
void merge_slice_into(const HeldRows &rows, const std::vector<SortedRun> &runs,
                      const std::vector<RunPlace> &splitters, size_t p, RowOrder &order,
                      std::vector<uint32_t> &out);

}  // namespace tabulon::sql
