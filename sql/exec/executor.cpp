/*
 * Runs a whole plan: opens the consumers, scans the source, and lets the record consumer finish
 * into the sink. Without grouping, the scan feeds records_ directly. With it, the scan feeds
 * group_, whose finished groups pass through GroupRecords, which applies HAVING, evaluates the
 * result columns and pushes into the same records_. Each step returns false with *error set, and
 * the first failure ends the run.
 */
#include "sql/exec/executor.h"

#include <memory>

#include "sql/exec/group/group_by.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/statement_control.h"
#include "sql/exec/record_consumer.h"
#include "sql/exec/scan.h"

namespace tabulon::sql {
namespace {

class Runner {
 public:
  Runner(Plan &plan, RowSink &sink, const GroupSortWorkers *workers)
      : plan_(plan), workers_(workers), records_(plan, sink, workers), record_(plan.record.size()) {
    if (plan.grouped) group_ = std::make_unique<GroupBy>(plan, workers);
  }

  // The source's rows through WHERE into the records, or into GROUP BY
  // and then its groups into the records; the records through DISTINCT,
  // ORDER BY and OFFSET/LIMIT into the sink.
  bool run(std::string *error) {
    if (!records_.open(error)) return false;
    if (group_ && !group_->open(error)) return false;
    // A pooled GroupBy gets no rows from this scan; its groups come from finish() alone.
    if (!group_ || !group_->pooled()) {
      // Grouping here folds every row on this connection.
      const GroupSortWorkers *scanWorkers = plan_.physical.execution == Execution::PooledScan ? workers_ : nullptr;
      if (!scan_rows(plan_, records_, group_.get(), scanWorkers, error)) return false;
    }
    if (group_) {
      std::unique_ptr<GroupStream> rows = group_->finish(error);
      if (!rows || !emit(*rows, error)) return false;
    }
    // Comes last in both cases, once every record has been pushed.
    return records_.finish(error);
  }

 private:
  // The groups in order through HAVING and the result columns.
  class GroupRecords : public GroupConsumer {
   public:
    explicit GroupRecords(Runner &runner) : r_(runner), values_(runner.plan_.grouping.group_values.size()) {}
    bool done() const override { return r_.records_.done(); }
    bool group(const Slot *key, const Slot *captures, const Slot *results, std::string *error) override {
      // Checked for each group, so that a long run of groups can be interrupted even after the
      // scan is over.
      if (interrupt_requested()) {
        *error = kInterruptedMessage;
        return false;
      }
      const Grouping &g = r_.plan_.grouping;
      // Gathers the values that HAVING and the result columns refer to by position. If
      // group_values lists Key 0 and then Aggregate 1, values_ becomes key[0], results[1].
      for (size_t i = 0; i < values_.size(); ++i) {
        const Grouping::GroupValue &gv = g.group_values[i];
        switch (gv.kind) {
          case Grouping::GroupValue::Aggregate: values_[i] = results[gv.index]; break;
          case Grouping::GroupValue::Capture: values_[i] = captures[gv.index]; break;
          case Grouping::GroupValue::Key: values_[i] = key[gv.index]; break;
        }
      }
      r_.ctx_.row = values_.data();
      if (r_.plan_.having) {
        Slot keep;
        if (!r_.plan_.having->eval(r_.ctx_, keep)) return r_.fail(error);
        // Returning true means go on with the next group: one that HAVING does not find true is
        // dropped without an error.
        if (truth(keep) != 1) return true;
      }
      // Evaluated after HAVING, so a dropped group cannot raise an error from its result columns.
      // record_ is reused, so the next group kept overwrites these slots.
      if (!evaluate_all(r_.plan_.record, r_.ctx_, r_.record_.data())) return r_.fail(error);
      return r_.records_.push(r_.record_.data(), error);
    }

   private:
    Runner &r_;
    std::vector<Slot> values_;
  };

  bool emit(GroupStream &rows, std::string *error) {
    GroupRecords records(*this);
    return rows.emit(records, error);
  }

  // Evaluation leaves its message in ctx_, so it has to be copied out to reach the caller.
  bool fail(std::string *error) {
    *error = ctx_.error;
    return false;
  }

  Plan &plan_;
  const GroupSortWorkers *workers_;
  RecordConsumer records_;
  EvalContext ctx_;  // a group's values
  std::vector<Slot> record_;
  std::unique_ptr<GroupBy> group_;
};

}  // namespace

bool run_plan(Plan &plan, RowSink &sink, std::string *error, const GroupSortWorkers *workers) {
  Runner runner(plan, sink, workers);
  return runner.run(error);
}

}  // namespace tabulon::sql
