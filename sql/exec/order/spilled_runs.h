// ORDER BY past its memory budget: sorted runs written to temporary files
// and merged from there. A run is rows in their sorted order, each value a
// type byte, then an integer's eight bytes or a text's length and bytes.
// Runs come in input order (each holds rows read after the previous one's),
// and a tie goes to the earlier run, so the merged order is the one a stable
// sort of all the rows in memory gives.
//
// Few files are open at once: whenever kFanIn runs of one size class have
// gathered, they are merged into one run of the next class (consecutive
// runs, so ties keep their order), as a binary counter carries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sql/common/memory_budget.h"
#include "sql/common/temp_file.h"
#include "sql/exec/order/held_rows.h"
#include "sql/exec/order/row_order.h"
#include "sql/exec/order/sorted_runs.h"
#include "sql/exec/pipeline/row_window.h"

namespace tabulon::sql {

// Writes a row of width values to a run.
bool write_spilled_row(TempFile &file, const Held *row, size_t width, std::string *error);

// One run as it is read back: its current row, whose texts stay valid (and
// followed by a terminator) until the next call.
class SpilledRunReader {
 public:
  SpilledRunReader(std::unique_ptr<TempFile> file, size_t width);
  // The next row; false at the run's end (*error empty) or on a failure.
  bool next(std::string *error);
  const Held *row() const { return row_.data(); }

 private:
  std::unique_ptr<TempFile> file_;
  std::vector<Held> row_;
  std::vector<size_t> offsets_;  // where each text starts in texts_
  std::string texts_;
  std::string scratch_;
};

class SpilledRuns {
 public:
  static constexpr size_t kFanIn = 32;

  // keys: compared on the calling thread, under the statement's connection.
  SpilledRuns(size_t width, const std::vector<SortKey> &keys, std::string directory, size_t bufferBytes);

  size_t width() const { return width_; }
  bool empty() const { return runs_.empty(); }
  // A file for the next run.
  std::unique_ptr<TempFile> new_file(std::string *error);
  // The run written to file (in sorted order), after every run added
  // before it.
  bool add(std::unique_ptr<TempFile> file, std::string *error);
  // The rows of rows in the order merger gives them, written to a new file
  // and added as a run.
  bool add_sorted(const HeldRows &rows, RunMerger &merger, std::string *error);
  // Every run merged, the rows handed in order to window until it is full.
  bool emit(RowWindow &window, std::string *error);

 private:
  struct Run {
    std::unique_ptr<TempFile> file;
    unsigned size_class = 0;
  };
  // Merges runs [from, end) into one, in their place.
  bool merge_tail(size_t from, std::string *error);
  // Merges the runs into out, or (out null) into window.
  bool merge(std::vector<Run> &runs, TempFile *out, RowWindow *window, std::string *error);

  size_t width_;
  const std::vector<SortKey> &keys_;
  std::string directory_;
  size_t bufferBytes_;
  std::vector<Run> runs_;
};

}  // namespace tabulon::sql
