#include "sql/exec/executor.h"

#include <memory>

#include "sql/common/source_place.h"
#include "sql/exec/group/distinct_rows.h"
#include "sql/exec/group/group_by.h"
#include "sql/exec/order/order_by.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {
namespace {

// A stop asked for from outside (Ctrl-C), seen between batches and rows.
bool stopped(std::string *error) {
  *error = kInterruptedMessage;
  return false;
}

// DISTINCT, ORDER BY and OFFSET/LIMIT over the records a statement makes.
class Emitter {
 public:
  // With workers, a grouped statement's ORDER BY sorts on them.
  Emitter(Plan &plan, RowSink &sink, const GroupSortWorkers *workers) : window_(plan, sink) {
    if (plan.distinct) distinct_ = std::make_unique<DistinctRows>(plan);
    if (!plan.order_by.empty()) order_ = std::make_unique<OrderBy>(plan, workers);
  }

  // Opens what DISTINCT compares with; false with *error when it cannot.
  bool open(std::string *error) { return !distinct_ || distinct_->open(error); }

  // No more rows can be printed: the source need not be read further.
  bool done() const { return !order_ && window_.full(); }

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

  bool finish(std::string *error) {
    // The records DISTINCT kept back past its budget, after all the others.
    if (distinct_ && !distinct_->finish([&](const Slot *record) { return pass(record, error) && !done(); }, error)) {
      return false;
    }
    return !order_ || order_->finish(window_, error);
  }
  // The last failure was the statement's (its memory budget, a temporary
  // file), not the row's: it is told without the row's place.
  bool statement_failed() const { return statementFailed_; }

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

  bool statementFailed_ = false;
  RowWindow window_;
  std::unique_ptr<DistinctRows> distinct_;
  std::unique_ptr<OrderBy> order_;
};

class Runner {
 public:
  Runner(Plan &plan, RowSink &sink, const GroupSortWorkers *workers)
      : plan_(plan), emitter_(plan, sink, workers), record_(plan.record.size()) {
    if (plan.grouped) group_ = std::make_unique<GroupBy>(plan, workers);
  }

  // The source's rows through WHERE into the records, or into GROUP BY
  // and then its groups into the records; the records through DISTINCT,
  // ORDER BY and OFFSET/LIMIT into the sink.
  bool run(std::string *error) {
    if (!emitter_.open(error)) return false;
    if (group_ && !group_->open(error)) return false;
    if (!group_ || !group_->pooled()) {
      if (!scan(error)) return false;
    }
    if (group_) {
      std::unique_ptr<GroupStream> rows = group_->finish(error);
      if (!rows || !emit(*rows, error)) return false;
    }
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
    while (!emitter_.done() && source.next(batch, &readError)) {
      count_rows_read(batch.rows());
      if (interrupt_requested()) return stopped(error);
      for (size_t r = 0; r < batch.rows(); ++r) {
        ctx_.row = batch.row(r);
        line_ = batch.lines[r];
        if (!row()) {
          source.unread_from(r + 1);  // the failing row is used up, the rest is not
          *error = ctx_.error;
          if (emitter_.statement_failed() || (group_ && group_->statement_failed())) return false;
          // A row before this one that GROUP BY spilled may fail first.
          if (!group_ || !group_->earlier_failure(error)) *error += at_source_line(batch.lines[r], source.name());
          return false;
        }
        if (emitter_.done()) {
          source.unread_from(r + 1);
          break;
        }
      }
    }
    if (!readError.empty()) {
      *error = readError;
      return false;
    }
    return true;
  }

  // One source row, in ctx_.row.
  bool row() {
    bool passes;
    if (!row_passes(plan_.where.get(), ctx_, &passes)) return false;
    if (!passes) return true;
    if (group_) return group_->fold(ctx_, line_);
    if (!evaluate_all(plan_.record, ctx_, record_.data())) return false;
    return emitter_.push(record_.data(), &ctx_.error);
  }

  // The groups in order through HAVING and the result columns.
  class GroupRecords : public GroupConsumer {
   public:
    explicit GroupRecords(Runner &runner) : r_(runner), values_(runner.plan_.grouping.group_values.size()) {}
    bool done() const override { return r_.emitter_.done(); }
    bool group(const Slot *key, const Slot *captures, const Slot *results, std::string *error) override {
      if (interrupt_requested()) return stopped(error);
      const Grouping &g = r_.plan_.grouping;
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
        if (truth(keep) != 1) return true;
      }
      if (!evaluate_all(r_.plan_.record, r_.ctx_, r_.record_.data())) return r_.fail(error);
      return r_.emitter_.push(r_.record_.data(), error);
    }

   private:
    Runner &r_;
    std::vector<Slot> values_;
  };

  bool emit(GroupStream &rows, std::string *error) {
    GroupRecords records(*this);
    return rows.emit(records, error);
  }

  bool fail(std::string *error) {
    *error = ctx_.error;
    return false;
  }

  Plan &plan_;
  Emitter emitter_;
  EvalContext ctx_;
  std::vector<Slot> record_;
  std::unique_ptr<GroupBy> group_;
  int64_t line_ = 0;  // the source line of the row in ctx_
};

}  // namespace

bool run_plan(Plan &plan, RowSink &sink, std::string *error, const GroupSortWorkers *workers) {
  Runner runner(plan, sink, workers);
  return runner.run(error);
}

}  // namespace tabulon::sql
