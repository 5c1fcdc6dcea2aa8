/*
 * Serves a table's rows in batches of at most 1024, with next_ marking where the following call
 * goes on.
 */
#include "sql/source/table_source.h"

#include <algorithm>

namespace tabulon::sql {

bool TableSource::next(Batch &b, std::string *error) {
  (void)error;
  constexpr size_t kBatchRows = 1024;
  b.clear();
  b.width = table_->width();
  const size_t end = std::min(table_->rows(), next_ + kBatchRows);
  if (next_ >= end) return false;
  // A table of width zero has no cells to copy but still yields its line numbers.
  if (b.width > 0) b.values.assign(table_->row(next_), table_->row(next_) + (end - next_) * b.width);
  for (size_t r = next_; r < end; ++r) b.lines.push_back(static_cast<int64_t>(r + 1));
  next_ = end;
  return true;
}

}  // namespace tabulon::sql
