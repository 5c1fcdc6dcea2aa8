/*
 * Takes source rows one at a time through WHERE, then either evaluates the output record and
 * pushes it on, or folds the row into its group. Groups become records only once the source has
 * been read, through HAVING and the same record expressions, now evaluated over a row of group
 * values. Both paths end in one last stage, where DISTINCT drops repeats, ORDER BY holds records
 * back until finish(), and OFFSET and LIMIT count what is left on its way to the sink. That stage
 * also tells the loops before it when to stop early.
 */
#include "executor.h"

#include <memory>

#include "key_table.h"

namespace tabulon::sql {
namespace {

// DISTINCT, ORDER BY and OFFSET/LIMIT over the records a statement makes.
class Emitter {
 public:
  Emitter(Plan &plan, RowSink &sink) : plan_(plan), sink_(sink) {
    if (plan.distinct) {
      std::vector<TextOrder *> orders;
      for (auto &o : plan.distinct_orders) orders.push_back(o.get());
      distinct_ = std::make_unique<KeyTable>(std::move(orders));
    }
    if (!plan.order_by.empty()) sorter_ = std::make_unique<Sorter>(plan.record.size(), plan.order_by);
  }

  // No more rows can be printed: the source need not be read further.
  bool done() const { return !sorter_ && plan_.limit >= 0 && emitted_ >= plan_.limit; }

  // A repeat is dropped with true, since it is no failure. DISTINCT comes before the sort and the
  // counting in emit(), so repeats use up neither OFFSET nor LIMIT.
  bool push(const Slot *record, std::string *error) {
    if (distinct_) {
      size_t group;
      bool inserted;
      if (!distinct_->find_or_insert(record, &group, &inserted, error)) return false;
      if (!inserted) return true;
    }
    if (sorter_) {
      sorter_->add(record);
    } else {
      emit(record);
    }
    return true;
  }

  // To be called once after the last push. Without ORDER BY the records have already gone out;
  // with it, this is where the first one does. The loop asks limit_reached() because done() stays
  // false while there is a sorter.
  bool finish(std::string *error) {
    if (!sorter_) return true;
    if (!sorter_->sort(error)) return false;
    for (size_t i = 0; i < sorter_->size() && !limit_reached(); ++i) emit(sorter_->row(i));
    return true;
  }

 private:
  bool limit_reached() const { return plan_.limit >= 0 && emitted_ >= plan_.limit; }
  // With OFFSET 2 and LIMIT 3, the first two records only raise skipped_, the next three reach the
  // sink, and then the limit is reached. A negative limit means none.
  void emit(const Slot *record) {
    if (skipped_ < plan_.offset) {
      ++skipped_;
      return;
    }
    if (limit_reached()) return;
    sink_.row(record, plan_.outputs);
    ++emitted_;
  }

  Plan &plan_;
  RowSink &sink_;
  std::unique_ptr<KeyTable> distinct_;
  std::unique_ptr<Sorter> sorter_;
  int64_t skipped_ = 0;
  int64_t emitted_ = 0;
};

class Runner {
 public:
  Runner(Plan &plan, RowSink &sink) : plan_(plan), emitter_(plan, sink), record_(plan.record.size()) {
    if (plan.grouped) {
      std::vector<TextOrder *> orders;
      for (auto &o : plan.grouping.key_orders) orders.push_back(o.get());
      groups_ = std::make_unique<KeyTable>(std::move(orders));
      // The aggregates are handed over by move, so the plan's own list is not to be relied on
      // afterwards.
      aggregates_ = std::make_unique<Aggregates>(std::move(plan.grouping.aggregates));
      keys_.resize(plan.grouping.keys.size());
    }
  }

  bool run(std::string *error) {
    if (!scan(error)) return false;
    if (plan_.grouped && !emit_groups(error)) return false;
    return emitter_.finish(error);
  }

 private:
  bool scan(std::string *error) {
    if (!plan_.source) {
      if (emitter_.done()) return true;
      ctx_.row = nullptr;
      if (!row()) {
        *error = ctx_.error;
        return false;
      }
      return true;
    }
    Source &source = *plan_.source;
    Batch batch;
    std::string readError;
    // done() is asked before next(), so LIMIT 0 without ORDER BY reads nothing.
    while (!emitter_.done() && source.next(batch, &readError)) {
      for (size_t r = 0; r < batch.rows(); ++r) {
        ctx_.row = batch.row(r);
        if (!row()) {
          source.unread_from(r + 1);  // the failing row is used up, the rest is not
          *error = ctx_.error + " (line " + std::to_string(batch.lines[r]) + " of '" + source.name() + "')";
          return false;
        }
        // The break leaves only this batch; the outer loop then ends on the same done().
        if (emitter_.done()) {
          source.unread_from(r + 1);
          break;
        }
      }
    }
    // next() answers false both at the end and on a failure; only readError tells them apart.
    if (!readError.empty()) {
      *error = readError;
      return false;
    }
    return true;
  }

  // One source row, in ctx_.row.
  bool row() {
    if (plan_.where) {
      Slot keep;
      if (!plan_.where->eval(ctx_, keep)) return false;
      // Anything but 1 drops the row without an error.
      if (truth(keep) != 1) return true;
    }
    if (plan_.grouped) return fold();
    for (size_t i = 0; i < record_.size(); ++i) {
      if (!plan_.record[i]->eval(ctx_, record_[i])) return false;
    }
    return emitter_.push(record_.data(), &ctx_.error);
  }

  // Folds the row into its group, which it makes when it is the first.
  bool fold() {
    Grouping &g = plan_.grouping;
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (!g.keys[i]->eval(ctx_, keys_[i])) return false;
    }
    size_t group;
    bool inserted;
    if (!groups_->find_or_insert(keys_.data(), &group, &inserted, &ctx_.error)) return false;
    // A group's number indexes groups_, aggregates_ and captures_ alike, so a new group must be
    // added to all three before update() uses it.
    if (inserted && !new_group()) return false;
    return aggregates_->update(group, ctx_);
  }

  bool new_group() {
    aggregates_->add_group();
    for (auto &capture : plan_.grouping.captures) {
      Slot v;
      if (!capture->eval(ctx_, v)) return false;
      // Captures are read in emit_groups(), after the source has moved on to other batches, so
      // their texts are kept in texts_.
      if (v.type == ValueType::Text) v = Slot::of_text(texts_.add(v.text), true);
      captures_.push_back(v);
    }
    return true;
  }

  bool emit_groups(std::string *error) {
    Grouping &g = plan_.grouping;
    // Without GROUP BY there is one group, even over no rows.
    if (g.keys.empty() && groups_->size() == 0) {
      // No row came to capture from, so the captures are default slots. The insert, which has no
      // keys to read, brings the group count to 1 and lets the loop below run once.
      aggregates_->add_group();
      captures_.resize(g.captures.size());
      size_t group;
      bool inserted;
      groups_->find_or_insert(nullptr, &group, &inserted, error);
    }
    std::vector<Slot> values(g.group_values.size());
    const size_t nCaptures = g.captures.size();
    for (size_t group = 0; group < groups_->size() && !emitter_.done(); ++group) {
      for (size_t i = 0; i < values.size(); ++i) {
        const Grouping::GroupValue &gv = g.group_values[i];
        // captures_ lies flat, group after group: with 3 captures, index 1 of group 2 is slot 2 *
        // 3 + 1 = 7.
        values[i] = gv.aggregate ? aggregates_->result(group, gv.index)
                                 : captures_[group * nCaptures + gv.index];
      }
      // From here HAVING and the record expressions read the group's values where they would
      // otherwise read a source row.
      ctx_.row = values.data();
      if (plan_.having) {
        Slot keep;
        if (!plan_.having->eval(ctx_, keep)) return fail(error);
        if (truth(keep) != 1) continue;
      }
      for (size_t i = 0; i < record_.size(); ++i) {
        if (!plan_.record[i]->eval(ctx_, record_[i])) return fail(error);
      }
      if (!emitter_.push(record_.data(), error)) return false;
    }
    return true;
  }

  bool fail(std::string *error) {
    *error = ctx_.error;
    return false;
  }

  Plan &plan_;
  Emitter emitter_;
  EvalContext ctx_;
  std::vector<Slot> record_;
  std::unique_ptr<KeyTable> groups_;
  std::unique_ptr<Aggregates> aggregates_;
  std::vector<Slot> keys_;
  std::vector<Slot> captures_;  // per group, one per capture
  TextStore texts_;
};

}  // namespace

bool run_plan(Plan &plan, RowSink &sink, std::string *error) {
  Runner runner(plan, sink);
  return runner.run(error);
}

}  // namespace tabulon::sql
