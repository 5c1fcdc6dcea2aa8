#include "sql/exec/record_consumer.h"

namespace tabulon::sql {

RecordConsumer::RecordConsumer(Plan &plan, RowSink &sink, const GroupSortWorkers *workers)
    : pooledScan_(workers && plan.physical.execution == Execution::PooledScan), window_(plan, sink) {
  if (workers) workers_ = workers->plans.size();
  if (plan.distinct) {
    distinct_ = std::make_unique<DistinctRows>(plan);
    // A pooled scan's records are taken as they come: none may wait for
    // the end, nor be looked up by hashes in a table that froze.
    if (pooledScan_) distinct_->hold_all();
  }
  if (!plan.order_by.empty()) order_ = std::make_unique<OrderBy>(plan, workers);
}

bool RecordConsumer::open(std::string *error) {
  if (!distinct_) return true;
  if (!distinct_->open(error)) return false;
  if (!pooledScan_ || !distinct_->hashes_apart()) return true;
  for (size_t w = 0; w <= workers_; ++w) {
    hashers_.push_back(distinct_->hasher(error));
    if (!hashers_.back()) return false;
  }
  return true;
}

bool RecordConsumer::take(std::unique_ptr<ScanChunk> &chunk, std::string *error) {
  ScanChunk &c = *chunk;
  if (holds_chunks()) {
    if (c.failed) return true;
    // The sort holds the records; the chunk keeps their texts until the
    // sort has written them out.
    bool spilled;
    if (!order_->add_held(std::move(c.held), c.kept(), c.blockBytes, &spilled, error)) {
      statementFailed_ = true;
      return false;
    }
    if (spilled) {
      held_.clear();
    } else {
      held_.push_back(std::move(chunk));
    }
    return true;
  }
  for (size_t r = 0; r < c.kept() && !done(); ++r) {
    const Slot *record = c.record(r);
    if (distinct_) {
      // Here, in input order: the first of equal rows is the one kept.
      bool first;
      if (r < c.hashes.size()) {
        if (r + kPrefetchAhead < c.hashes.size()) distinct_->prefetch(c.hashes[r + kPrefetchAhead]);
        if (!distinct_->first(record, c.hashes[r], &first, error)) {
          statementFailed_ = true;
          return false;
        }
      } else if (!distinct_->first(record, &first, error)) {
        statementFailed_ = true;
        return false;
      }
      if (!first) continue;
    }
    if (!pass(record, error)) return false;
  }
  return true;
}

bool RecordConsumer::finish(std::string *error) {
  // The records DISTINCT kept back past its budget, after all the others.
  if (distinct_ && !distinct_->finish([&](const Slot *record) { return pass(record, error) && !done(); }, error)) {
    return false;
  }
  return !order_ || order_->finish(window_, error);
}

}  // namespace tabulon::sql
