// DISTINCT, ORDER BY and OFFSET/LIMIT over the records a statement makes, in
// input order, whether they were made on this connection one at a time
// (push: a scan's rows evaluated inline, a grouped statement's groups) or on
// the pool's workers a chunk at a time (take). One operator each, whatever
// runs the rows:
//   - DISTINCT (group/distinct_rows.h): on one thread it keeps within the
//     memory budget by holding records back in its overflow until finish();
//     on a pooled scan its table holds every distinct record (the chooser
//     keeps a source that may pass the budget on one thread), and each
//     record is looked up by the hashes its worker made.
//   - ORDER BY (order/order_by.h): a Sorter, spilling past the budget (and
//     for a LIMIT of few rows, keeping only the best); on a pooled scan
//     without such a LIMIT, runs sorted on the workers from the records
//     they hold (ParallelOrder).
//   - OFFSET/LIMIT (pipeline/row_window.h) into the sink.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/exec/group/distinct_rows.h"
#include "sql/exec/order/order_by.h"
#include "sql/exec/pipeline/pool_workers.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/exec/scan_chunk.h"
#include "sql/output/sink.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

class RecordConsumer {
 public:
  // workers: null, or the pool the chooser asked for (a pooled scan's, or
  // the one a grouped statement's ORDER BY sorts on).
  RecordConsumer(Plan &plan, RowSink &sink, const GroupSortWorkers *workers);
  RecordConsumer(const RecordConsumer &) = delete;
  RecordConsumer &operator=(const RecordConsumer &) = delete;

  // Opens what DISTINCT compares with (and, on a pooled scan, a hasher for
  // each worker); false with *error when it cannot.
  bool open(std::string *error);

  // No more rows can be printed: the source need not be read further.
  bool done() const { return !order_ && window_.full(); }

  // One record (the plan's record width), made on this connection.
  bool push(const Slot *record, std::string *error) {
    if (distinct_) {
      bool first;
      if (!distinct_->first(record, &first, error)) {
        statementFailed_ = distinct_->statement_failed();
        return false;
      }
      if (!first) return true;
    }
    return pass(record, error);
  }

  // A chunk's records, made on a worker, after those of the chunks before
  // it. Records that the sort holds keep their chunk here (chunk is then
  // null); a failed chunk's records are not sorted (the statement ends).
  bool take(std::unique_ptr<ScanChunk> &chunk, std::string *error);

  // After the last record: the records DISTINCT held back, then the sort's
  // rows, to the window.
  bool finish(std::string *error);

  // The last failure was the statement's (its memory budget, a temporary
  // file), not the row's: it is told without the row's place.
  bool statement_failed() const { return statementFailed_; }

  // What a worker makes of a chunk for this: DISTINCT's hashes with the
  // hasher of worker w (SIZE_MAX: the main connection), when they can be
  // made apart from the table (else null); the records held for the sort.
  DistinctRows::Hasher *hasher(size_t w) const {
    return hashers_.empty() ? nullptr : hashers_[w == SIZE_MAX ? hashers_.size() - 1 : w].get();
  }
  bool holds_chunks() const { return order_ && order_->holds_chunks(); }

 private:
  bool pass(const Slot *record, std::string *error) {
    if (order_) {
      if (!order_->add(record, error)) {
        statementFailed_ = true;
        return false;
      }
    } else {
      window_.emit(record);
    }
    return true;
  }

  static constexpr size_t kPrefetchAhead = 8;
  const bool pooledScan_;
  size_t workers_ = 0;
  bool statementFailed_ = false;
  RowWindow window_;
  std::unique_ptr<DistinctRows> distinct_;
  std::vector<std::unique_ptr<DistinctRows::Hasher>> hashers_;  // per worker, then the main connection's
  // ORDER BY on the workers: the chunks whose texts it holds; before
  // order_, whose tasks read them until it goes.
  std::vector<std::unique_ptr<ScanChunk>> held_;
  std::unique_ptr<OrderBy> order_;
};

}  // namespace tabulon::sql
