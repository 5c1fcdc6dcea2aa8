#include "sql/exec/executor.h"

#include <memory>

#include "sql/collation/value_order.h"
#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/distinct_rows.h"
#include "sql/exec/group/key_table.h"
#include "sql/exec/group/parallel_group.h"
#include "sql/exec/order/parallel_order.h"
#include "sql/exec/order/parallel_sort.h"
#include "sql/exec/order/run_merge_sort.h"
#include "sql/exec/order/sorter.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/statement_control.h"
#include "sql/common/source_place.h"

namespace tabulon::sql {
namespace {

// A stop asked for from outside (Ctrl-C), seen between batches and rows.
bool stopped(std::string *error) {
  *error = kInterruptedMessage;
  return false;
}

// A grouped statement's ORDER BY on the workers: the records held in blocks
// (their texts copied, since a record's values may view storage that its
// next evaluation overwrites), sorted in runs and merged as a scan's are.
class PooledSort {
 public:
  PooledSort(Plan &plan, const GroupSortWorkers &workers)
      : width_(plan.record.size()),
        // Rows of many columns come in fewer rows per block, as HeldRows holds them.
        blockRows_(std::max<size_t>(1, std::min(workers.chunk_rows, HeldRows::kBlockValues / std::max<size_t>(1, width_)))),
        order_(plan, workers.plans, *workers.tasks, blockRows_) {}

  void add(const Slot *record) {
    if (!block_) block_ = allocate_large_block<Held>(blockRows_ * width_);
    Held *out = block_.get() + rows_ * width_;
    for (size_t i = 0; i < width_; ++i) {
      Slot s = record[i];
      if (s.type == ValueType::Text) s = Slot::of_text(texts_.add(s.text), true);
      out[i] = hold(s);
    }
    if (++rows_ == blockRows_) flush();
  }
  bool finish(RowWindow &window, std::string *error) {
    flush();
    return order_.finish(window, error);
  }

 private:
  void flush() {
    if (rows_ == 0) return;
    order_.add(std::move(block_), rows_);
    rows_ = 0;
  }
  const size_t width_;
  const size_t blockRows_;
  TextStore texts_;  // before order_: its tasks read the texts until it goes
  ParallelOrder order_;
  LargeBlock<Held> block_;
  size_t rows_ = 0;
};

// DISTINCT, ORDER BY and OFFSET/LIMIT over the records a statement makes.
class Emitter {
 public:
  // With workers, a grouped statement's ORDER BY sorts on them.
  Emitter(Plan &plan, RowSink &sink, const GroupSortWorkers *workers) : window_(plan, sink) {
    if (plan.distinct) distinct_ = std::make_unique<DistinctRows>(plan);
    if (plan.order_by.empty()) return;
    if (plan.grouped && plan.physical.sort_groups_on_workers && workers) {
      pooled_ = std::make_unique<PooledSort>(plan, *workers);
    } else {
      sorter_ = std::make_unique<Sorter>(plan.record.size(), plan.order_by, plan.sort_run_rows);
    }
  }

  // Opens what DISTINCT compares with; false with *error when it cannot.
  bool open(std::string *error) { return !distinct_ || distinct_->open(error); }

  // No more rows can be printed: the source need not be read further.
  bool done() const { return !sorter_ && !pooled_ && window_.full(); }

  bool push(const Slot *record, std::string *error) {
    if (distinct_) {
      bool first;
      if (!distinct_->first(record, &first, error)) return false;
      if (!first) return true;
    }
    if (pooled_) {
      pooled_->add(record);
    } else if (sorter_) {
      sorter_->add(record);
    } else {
      window_.emit(record);
    }
    return true;
  }

  bool finish(std::string *error) {
    if (pooled_) return pooled_->finish(window_, error);
    if (!sorter_) return true;
    if (!sorter_->sort(error)) return false;
    while (!window_.full()) {
      if (interrupt_requested()) return stopped(error);
      const Slot *row = sorter_->next_row();
      if (!row) break;
      window_.emit(row);
    }
    return true;
  }

 private:
  RowWindow window_;
  std::unique_ptr<DistinctRows> distinct_;
  std::unique_ptr<Sorter> sorter_;
  std::unique_ptr<PooledSort> pooled_;
};

// The groups a single-threaded run made, in the order they are emitted.
class LocalRows : public GroupedRows {
 public:
  LocalRows(const KeyTable *groups, const CollatedGroups *collated, Aggregates &aggregates,
            const std::vector<Slot> &captures, size_t nCaptures, std::vector<uint32_t> kept)
      : groups_(groups), collated_(collated), aggregates_(aggregates), captures_(captures),
        nCaptures_(nCaptures), kept_(std::move(kept)) {}
  size_t size() const override { return kept_.size(); }
  const Slot *key(size_t k) const override {
    return collated_ ? collated_->key(kept_[k]) : groups_->key(kept_[k]);
  }
  const Slot *captures(size_t k) const override { return captures_.data() + kept_[k] * nCaptures_; }
  Slot result(size_t k, size_t i) override { return aggregates_.result(kept_[k], i); }

 private:
  const KeyTable *groups_;
  const CollatedGroups *collated_;
  Aggregates &aggregates_;
  const std::vector<Slot> &captures_;
  size_t nCaptures_;
  std::vector<uint32_t> kept_;
};

// The one group of aggregates without GROUP BY over no rows: each aggregate
// as it is before its first row, each capture NULL.
class NoRows : public GroupedRows {
 public:
  NoRows(Aggregates &aggregates, size_t captures) : aggregates_(aggregates), captures_(captures) {
    aggregates_.add_group();
  }
  size_t size() const override { return 1; }
  const Slot *key(size_t) const override { return nullptr; }
  const Slot *captures(size_t) const override { return captures_.data(); }
  Slot result(size_t, size_t aggregate) override { return aggregates_.result(0, aggregate); }

 private:
  Aggregates &aggregates_;
  std::vector<Slot> captures_;
};

class Runner {
 public:
  Runner(Plan &plan, RowSink &sink, const GroupSortWorkers *workers)
      : plan_(plan), workers_(workers), emitter_(plan, sink, workers), record_(plan.record.size()) {
    if (plan.grouped) {
      aggregates_ = std::make_unique<Aggregates>(std::move(plan.grouping.aggregates));
      keys_.resize(plan.grouping.keys.size());
    }
  }

  // Follows the grouping path the physical chooser wrote into the plan.
  bool run(std::string *error) {
    if (!emitter_.open(error)) return false;
    if (!plan_.grouped) return run_grouped(error);
    for (auto &o : plan_.grouping.key_orders) {
      if (!o->refresh(error)) return false;
    }
    switch (plan_.physical.grouping) {
      case GroupingPath::Pooled: return run_parallel(error);
      case GroupingPath::SortKeys:
        if (!open_collated_groups(error)) return false;
        break;
      case GroupingPath::None:
      case GroupingPath::ExactBytes:
      case GroupingPath::ExactThenMerge:
      case GroupingPath::CompareIndex: make_groups(); break;
    }
    return run_grouped(error);
  }

 private:
  bool run_grouped(std::string *error) {
    if (!scan(error)) return false;
    if (plan_.grouped && !emit_groups(error)) return false;
    return emitter_.finish(error);
  }

  // Grouping by sort keys in one pass: every aggregate folds its rows in
  // input order into the group they end in. False with *error when a
  // collator cannot be opened.
  bool open_collated_groups(std::string *error) {
    std::vector<TextOrder *> orders;
    for (auto &o : plan_.grouping.key_orders) orders.push_back(o.get());
    std::vector<GroupColumn> columns;
    if (!open_group_columns(orders, plan_.physical.key_collations, &collationKeys_, &columns, error)) return false;
    collated_ = std::make_unique<CollatedGroups>(std::move(columns));
    return true;
  }

  void make_groups() {
    // ExactThenMerge: by the exact bytes now, merged through the collations
    // once the rows are in (see merge_groups).
    mergeLater_ = plan_.physical.grouping == GroupingPath::ExactThenMerge;
    std::vector<TextOrder *> orders;
    for (auto &o : plan_.grouping.key_orders) {
      if (mergeLater_) {
        exactOrders_.push_back(std::make_unique<TextOrder>());
        orders.push_back(exactOrders_.back().get());
      } else {
        orders.push_back(o.get());
      }
    }
    groups_ = std::make_unique<KeyTable>(std::move(orders));
    if (mergeLater_) groups_->allow_repeated_keys();
  }

  bool run_parallel(std::string *error) {
    std::unique_ptr<GroupedRows> rows =
        group_in_parallel(plan_, *aggregates_, plan_.physical.key_collations, *workers_, error);
    if (!rows) return false;
    if (plan_.grouping.keys.empty() && rows->size() == 0) {
      // Without GROUP BY there is one group, even over no rows.
      NoRows none(*aggregates_, plan_.grouping.captures.size());
      if (!emit(none, error)) return false;
    } else if (!emit(*rows, error)) {
      return false;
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
        if (!row()) {
          source.unread_from(r + 1);  // the failing row is used up, the rest is not
          *error = ctx_.error + at_source_line(batch.lines[r], source.name());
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
    if (plan_.grouped) return fold();
    if (!evaluate_all(plan_.record, ctx_, record_.data())) return false;
    return emitter_.push(record_.data(), &ctx_.error);
  }

  // Folds the row into its group, which it makes when it is the first.
  bool fold() {
    Grouping &g = plan_.grouping;
    if (!evaluate_all(g.keys, ctx_, keys_.data())) return false;
    size_t group = 0;
    bool inserted = false;
    if (collated_) {
      if (!collated_->find_or_insert(keys_.data(), &group, &inserted, &ctx_.error)) return false;
    } else if (!keys_.empty() || groups_->size() == 0) {
      // Without GROUP BY every row is in the one group; only the first looks.
      if (!groups_->find_or_insert(keys_.data(), &group, &inserted, &ctx_.error)) return false;
    }
    if (inserted && !new_group()) return false;
    return aggregates_->update(group, ctx_, ordinal_++);
  }

  bool new_group() {
    aggregates_->add_group();
    for (auto &capture : plan_.grouping.captures) {
      Slot v;
      if (!capture->eval(ctx_, v)) return false;
      if (v.type == ValueType::Text) v = Slot::of_text(texts_.add(v.text), true);
      captures_.push_back(v);
    }
    return true;
  }

  // The exact groups merged into the collation's: each group of equal keys
  // goes into its first one, and the groups that remain are emitted.
  bool merge_groups(std::vector<uint32_t> *kept, std::string *error) {
    Grouping &g = plan_.grouping;
    const size_t width = g.keys.size();
    for (auto &o : g.key_orders) {
      if (!o->refresh(error)) return false;
    }
    // Each key in the form its order compares, converted once, and all that
    // the comparisons read in one array.
    std::vector<KeyForm> forms(groups_->size() * width);
    Text16Store texts16;
    for (size_t i = 0; i < groups_->size(); ++i) {
      for (size_t c = 0; c < width; ++c) {
        const Slot &s = groups_->key(i)[c];
        const TextOrder &o = *g.key_orders[c];
        std::u16string_view u;
        if (s.type == ValueType::Text && !o.is_bytes() && o.wants_utf16()) {
          char16_t *out = texts16.reserve(s.text.size());
          u = texts16.commit(utf8_to_utf16_into(s.text, out));
        }
        forms[i * width + c] = key_form(s, o, u);
      }
    }
    // On worker w through its own collators; SIZE_MAX: here.
    auto compare = [&](size_t w, uint32_t a, uint32_t b) {
      for (size_t c = 0; c < width; ++c) {
        const TextOrder &order = w == SIZE_MAX ? *g.key_orders[c] : *workers_->key_orders[w][c];
        const int r = compare_key_forms(forms[a * width + c], forms[b * width + c], order);
        if (r != 0) return r;
      }
      return 0;
    };
    std::vector<uint32_t> order(groups_->size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable: within equal keys the first group (the earliest row) leads.
    if (workers_ && order.size() >= kSpreadGroups) {
      parallel_stable_sort(order, *workers_->tasks, compare);
    } else {
      run_merge_sort(order, [&](uint32_t a, uint32_t b) { return compare(SIZE_MAX, a, b) < 0; });
    }
    std::vector<bool> leads(order.size());
    size_t nLeads = 0;
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && compare(SIZE_MAX, order[i], order[j]) == 0) {
        if (!aggregates_->merge(order[i], order[j], error)) return false;
        ++j;
      }
      leads[order[i]] = true;
      ++nLeads;
      i = j;
    }
    // In the order of their first rows.
    kept->reserve(nLeads);
    for (uint32_t i = 0; i < leads.size(); ++i) {
      if (leads[i]) kept->push_back(i);
    }
    return true;
  }

  bool emit_groups(std::string *error) {
    Grouping &g = plan_.grouping;
    std::vector<uint32_t> kept;
    if (collated_) {
      for (uint32_t i = 0; i < collated_->size(); ++i) kept.push_back(i);
    } else {
      // Without GROUP BY there is one group, even over no rows.
      if (g.keys.empty() && groups_->size() == 0) {
        aggregates_->add_group();
        captures_.resize(g.captures.size());
        size_t group;
        bool inserted;
        groups_->find_or_insert(nullptr, &group, &inserted, error);
      }
      if (mergeLater_) {
        if (!merge_groups(&kept, error)) return false;
      } else {
        for (uint32_t i = 0; i < groups_->size(); ++i) kept.push_back(i);
      }
    }
    LocalRows rows(groups_.get(), collated_.get(), *aggregates_, captures_, g.captures.size(), std::move(kept));
    return emit(rows, error);
  }

  // The groups in order through HAVING and the result columns.
  bool emit(GroupedRows &rows, std::string *error) {
    Grouping &g = plan_.grouping;
    std::vector<Slot> values(g.group_values.size());
    for (size_t k = 0; k < rows.size() && !emitter_.done(); ++k) {
      if (interrupt_requested()) return stopped(error);
      const Slot *key = rows.key(k);
      const Slot *captures = rows.captures(k);
      for (size_t i = 0; i < values.size(); ++i) {
        const Grouping::GroupValue &gv = g.group_values[i];
        switch (gv.kind) {
          case Grouping::GroupValue::Aggregate: values[i] = rows.result(k, gv.index); break;
          case Grouping::GroupValue::Capture: values[i] = captures[gv.index]; break;
          case Grouping::GroupValue::Key: values[i] = key[gv.index]; break;
        }
      }
      ctx_.row = values.data();
      if (plan_.having) {
        Slot keep;
        if (!plan_.having->eval(ctx_, keep)) return fail(error);
        if (truth(keep) != 1) continue;
      }
      if (!evaluate_all(plan_.record, ctx_, record_.data())) return fail(error);
      if (!emitter_.push(record_.data(), error)) return false;
    }
    return true;
  }

  bool fail(std::string *error) {
    *error = ctx_.error;
    return false;
  }

  // Fewer groups are sorted here: handing them out would cost more.
  static constexpr size_t kSpreadGroups = 16384;

  Plan &plan_;
  const GroupSortWorkers *workers_;
  Emitter emitter_;
  EvalContext ctx_;
  std::vector<Slot> record_;
  std::unique_ptr<KeyTable> groups_;
  // Or, under collations we can open collators for, the groups by sort key.
  std::vector<std::unique_ptr<CollationKey>> collationKeys_;
  std::unique_ptr<CollatedGroups> collated_;
  std::unique_ptr<Aggregates> aggregates_;
  std::vector<Slot> keys_;
  std::vector<Slot> captures_;  // per group, one per capture
  TextStore texts_;
  bool mergeLater_ = false;
  std::vector<std::unique_ptr<TextOrder>> exactOrders_;
  uint64_t ordinal_ = 0;  // rows folded so far
};

}  // namespace

bool run_plan(Plan &plan, RowSink &sink, std::string *error, const GroupSortWorkers *workers) {
  Runner runner(plan, sink, workers);
  return runner.run(error);
}

}  // namespace tabulon::sql
