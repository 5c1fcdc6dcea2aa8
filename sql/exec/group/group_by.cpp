#include "sql/exec/group/group_by.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "sql/collation/value_order.h"
#include "sql/common/source_place.h"
#include "sql/output/sink.h"
#include "sql/exec/order/run_merge_sort.h"
#include "sql/exec/order/sorter.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {
namespace {

// The groups a single-threaded run made, in the order they are emitted.
class LocalRows : public GroupedRows {
 public:
  LocalRows(const KeyTable *groups, const CollatedGroups *collated, Aggregates &aggregates,
            const std::vector<Slot> &captures, size_t nCaptures, MostlyIdentity kept)
      : GroupedRows(aggregates.count()), groups_(groups), collated_(collated), aggregates_(aggregates), captures_(captures),
        nCaptures_(nCaptures), kept_(std::move(kept)),
        width_(collated ? collated->width() : groups ? groups->width() : 0) {}
  size_t size() const override { return kept_.size(); }
  const Slot *key(size_t k) const override {
    return collated_ ? collated_->key(kept_[k]) : groups_->key(kept_[k]);
  }
  const Slot *captures(size_t k) const override { return captures_.data() + kept_[k] * nCaptures_; }
  Slot result(size_t k, size_t i) override { return aggregates_.result(kept_[k], i, KeyTexts{key(k), width_}); }

 private:
  const KeyTable *groups_;
  const CollatedGroups *collated_;
  Aggregates &aggregates_;
  const std::vector<Slot> &captures_;
  size_t nCaptures_;
  // The groups emitted, in order: all, unless some merged into others.
  MostlyIdentity kept_;
  size_t width_;  // of a key
};

// The one group of aggregates without GROUP BY over no rows: each aggregate
// as it is before its first row, each capture NULL.
class NoRows : public GroupedRows {
 public:
  NoRows(Aggregates &aggregates, size_t captures)
      : GroupedRows(aggregates.count()), aggregates_(aggregates), captures_(captures) {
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


// What a group costs in its table besides its texts: its key's values and
// exact form, the hash index's entries, the group's first variant and hash,
// the ordered index's node.
constexpr size_t kGroupBytes = 96;
constexpr size_t kKeyBytes = 2 * sizeof(Slot);

// A value kept past the row it came from, in a buffer of its own.
void keep(const Slot &from, std::string &buffer, Slot &to) {
  if (from.type != ValueType::Text) {
    to = from;
    return;
  }
  buffer.assign(from.text.data(), from.text.size());
  to = Slot::of_string(buffer);
}

}  // namespace

// The overflow of a frozen table and the groups made of it.
// An overflow row: keys, captures, aggregate inputs (none when no aggregate
// takes any), a capture's failure (NULL for none), ordinal, line, and with
// captures the failure of its inputs after a capture's (see to_overflow); with
// collators of our own (SortKeys), each key's ICU sort key before them, so
// that the sort compares bytes and never calls a collator: two texts are
// equal under the collation exactly when their sort keys are.
// A finished group: ordinal, keys, captures, aggregate results.
struct GroupBy::Spill {
  Spill(Plan &plan, const Aggregates &aggregates, const CollatedGroups *collated)
      : keys(plan.grouping.keys.size()), pre(collated ? keys : 0), captures(plan.grouping.captures.size()),
        inputs(aggregates.has_inputs() ? 2 * aggregates.count() : 0), results(aggregates.count()),
        nullInputs(2 * aggregates.count()), row(width()), sortKeys(pre),
        folded(std::make_unique<Aggregates>(aggregates.shapes(), 1, 0)),
        bounds{plan.memory, plan.temp_directory, SIZE_MAX} {
    folded->in_order();  // a run of equal keys comes in input order
    // An argument that reads the same column as a key (min(line) ... GROUP
    // BY line) is that key's value: it is not written again.
    if (inputs > 0) {
      for (size_t i = 0; i < aggregates.count(); ++i) {
        const size_t c = plan.grouping.key_of_argument(aggregates.calls()[i]);
        if (c != SIZE_MAX) fromKey.emplace_back(2 * i, c);
      }
      given.resize(inputs);
    }
    for (size_t c = 0; c < keys; ++c) {
      byKey.push_back(SortKey{c, pre > 0 ? &byteOrder : plan.grouping.key_orders[c].get(), false});
      if (pre > 0) collators.push_back(collated->columns()[c].key);
    }
    byOrdinal.push_back(SortKey{0, &byteOrder, false});
  }
  // The width of an overflow row; the columns named below follow the
  // sort keys (pre of them).
  size_t width() const { return pre + keys + captures + inputs + 3 + (captures > 0 ? 1 : 0); }
  size_t failure_column() const { return keys + captures + inputs; }
  size_t inputs_failure_column() const { return failure_column() + 3; }
  size_t finished_width() const { return 1 + keys + captures + results; }

  const size_t keys, pre, captures, inputs, results;
  std::vector<Slot> nullInputs;
  std::vector<Slot> row;  // the overflow row being made
  std::vector<std::string> sortKeys;  // its sort keys' bytes
  std::vector<CollationKey *> collators;  // per key column, null for bytes
  std::vector<std::pair<size_t, size_t>> fromKey;  // (input, key column) of equal values
  std::vector<Slot> given;  // a read-back row's inputs, those from keys put back
  std::unique_ptr<Aggregates> folded;  // the group being read back, alone
  SortBounds bounds;
  std::vector<SortKey> byKey;
  TextOrder byteOrder;
  std::vector<SortKey> byOrdinal;
  std::unique_ptr<Sorter> overflow;
  std::unique_ptr<Sorter> finished;
};

// The frozen table's groups, then the overflow's in the order of their
// first row.
class GroupBy::SpilledStream : public GroupStream {
 public:
  SpilledStream(std::unique_ptr<GroupedRows> held, Spill &spill) : held_(std::move(held)), spill_(spill) {}
  bool emit(GroupConsumer &consumer, std::string *error) override {
    // The budget for what comes after GROUP BY (an ORDER BY of the groups).
    if (spill_.finished && !spill_.finished->spill(error)) return false;
    if (!held_->emit(consumer, error)) return false;
    if (!spill_.finished || consumer.done()) return true;
    const size_t keys = spill_.keys, captures = spill_.captures;
    bool failed = false;
    RowsTo sink([&](const Slot *row) {
      if (failed || consumer.done()) return;
      failed = !consumer.group(row + 1, row + 1 + keys, row + 1 + keys + captures, error);
    });
    RowWindow window(sink, spill_.finished_width());
    std::unique_ptr<Sorter> finished = std::move(spill_.finished);
    return finished->finish(window, error) && !failed;
  }

 private:
  std::unique_ptr<GroupedRows> held_;
  Spill &spill_;
};

GroupBy::GroupBy(Plan &plan, const GroupSortWorkers *workers)
    : plan_(plan), workers_(workers),
      aggregates_(std::make_unique<Aggregates>(std::move(plan.grouping.aggregates))),
      keys_(plan.grouping.keys.size()), keepsBest_(aggregates_->keeps_best()), memory_(plan.memory) {}

GroupBy::~GroupBy() = default;

bool GroupBy::open(std::string *error) {
  for (auto &o : plan_.grouping.key_orders) {
    if (!o->refresh(error)) return false;
  }
  std::vector<TextOrder *> orders;
  // Only ExactThenMerge merges groups; every other path here folds each
  // group's rows in input order.
  if (plan_.physical.grouping != GroupingPath::Pooled && plan_.physical.grouping != GroupingPath::ExactThenMerge) {
    aggregates_->in_order();
    // min/max of a key column start as the group's key, which the table
    // keeps: most groups then need no state for them.
    for (size_t i = 0; i < aggregates_->count(); ++i) {
      const size_t c = plan_.grouping.key_of_argument(aggregates_->calls()[i]);
      if (c != SIZE_MAX) aggregates_->best_from_key(i, c);  // min and max only
    }
  }
  switch (plan_.physical.grouping) {
    case GroupingPath::Pooled: return true;
    case GroupingPath::SortKeys: {
      // Grouping by sort keys in one pass: every aggregate folds its rows in
      // input order into the group they end in.
      for (auto &o : plan_.grouping.key_orders) orders.push_back(o.get());
      std::vector<GroupColumn> columns;
      if (!open_group_columns(orders, plan_.physical.key_collations, &collationKeys_, &columns, error)) {
        return false;
      }
      collated_ = std::make_unique<CollatedGroups>(std::move(columns));
      return true;
    }
    case GroupingPath::ExactThenMerge:
      // By the exact bytes now, merged through the collations once the rows
      // are in (see merge_groups).
      for (size_t i = 0; i < plan_.grouping.key_orders.size(); ++i) {
        exactOrders_.push_back(std::make_unique<TextOrder>());
        orders.push_back(exactOrders_.back().get());
      }
      groups_ = std::make_unique<KeyTable>(std::move(orders));
      groups_->allow_repeated_keys();
      return true;
    case GroupingPath::None:
    case GroupingPath::ExactBytes:
    case GroupingPath::CompareIndex:
      for (auto &o : plan_.grouping.key_orders) orders.push_back(o.get());
      groups_ = std::make_unique<KeyTable>(std::move(orders));
      return true;
  }
  return true;
}

bool GroupBy::fold(EvalContext &ctx, int64_t line) {
  if (!evaluate_all(plan_.grouping.keys, ctx, keys_.data())) return false;
  if (memory_.limited() && !frozen_ && !keys_.empty()) make_room();
  size_t group = 0;
  bool inserted = false;
  if (collated_) {
    if (!collated_->find_or_insert(keys_.data(), &group, &inserted, &ctx.error)) return false;
  } else if (!keys_.empty() || groups_->size() == 0) {
    // Without GROUP BY every row is in the one group; only the first looks.
    if (!groups_->find_or_insert(keys_.data(), &group, &inserted, &ctx.error)) return false;
  }
  // A frozen group whose aggregates grow with its rows (group_concat, a
  // DISTINCT's values) takes them at the end, from the overflow.
  if (group == SIZE_MAX || (frozen_ && growing_)) return to_overflow(ctx, line);
  if (inserted) {
    groupBytes_ += new_group_bytes();
    if (!new_group(ctx)) return false;
  }
  // A min/max text equal to the group's key text is kept as a view of it.
  const Slot *key = keys_.empty() || !keepsBest_ ? nullptr : collated_ ? collated_->key(group) : groups_->key(group);
  if (!aggregates_->update(group, ctx, ordinal_++, KeyTexts{key, keys_.size()})) return false;
  if (!memory_.limited()) return true;
  // What the groups hold now, past their share if they grew since the
  // freeze; the one group without GROUP BY cannot spill.
  if (memory_.cover(held_bytes()) || !keys_.empty()) return true;
  ctx.error = budget_too_small(*plan_.memory);
  statementFailed_ = true;
  return false;
}

size_t GroupBy::new_group_bytes() const {
  size_t bytes = kGroupBytes + keys_.size() * kKeyBytes + plan_.grouping.captures.size() * sizeof(Slot);
  for (const Slot &k : keys_) bytes += text_bytes(k);
  return bytes;
}

// Before a row looks for its group: when a new group would take the table
// past its share of the budget (half: the overflow's sort, and the
// operators after GROUP BY, need the rest), or past what the budget has,
// the table is frozen.
void GroupBy::make_room() {
  const size_t next = held_bytes() + new_group_bytes() + aggregates_->group_bytes();
  if (next <= plan_.memory->limit() / 2 && memory_.cover(next)) return;
  frozen_ = true;
  growing_ = aggregates_->grows();
  if (collated_) {
    collated_->freeze();
  } else {
    groups_->freeze();
  }
}

bool GroupBy::to_overflow(EvalContext &ctx, int64_t line) {
  if (!spill_) spill_ = std::make_unique<Spill>(plan_, *aggregates_, collated_.get());
  Spill &s = *spill_;
  if (!s.overflow) s.overflow = std::make_unique<Sorter>(s.width(), s.byKey, 0, s.bounds);
  for (size_t c = 0; c < s.pre; ++c) {
    const Slot &k = keys_[c];
    if (!s.collators[c] || k.type != ValueType::Text) {
      s.row[c] = k;
    } else {
      s.collators[c]->sort_key(k.text, &s.sortKeys[c]);
      s.row[c] = Slot::of_string(s.sortKeys[c]);
    }
  }
  Slot *row = s.row.data() + s.pre;
  std::copy(keys_.begin(), keys_.end(), row);
  // The captures as a new group's first row takes them; a failure is kept
  // with the row, told only if it turns out to be its group's first.
  Slot *captures = row + s.keys;
  Slot &failure = row[s.failure_column()];
  failure = Slot::null();
  for (size_t i = 0; i < s.captures; ++i) captures[i] = Slot::null();
  for (size_t i = 0; i < s.captures; ++i) {
    if (!plan_.grouping.captures[i]->eval(ctx, captures[i])) {
      captureFailure_ = ctx.error;
      ctx.error.clear();
      failure = Slot::of_string(captureFailure_);
      captures[i] = Slot::null();
      break;
    }
  }
  row[s.failure_column() + 1] = Slot::of_integer(static_cast<int64_t>(ordinal_++));
  row[s.failure_column() + 2] = Slot::of_integer(line);
  if (s.captures > 0) row[s.inputs_failure_column()] = Slot::null();
  if (s.inputs > 0) {
    Slot *inputs = row + s.keys + s.captures;
    if (!aggregates_->inputs(ctx, inputs)) {
      if (failure.is_null()) return false;
      // The row fails either way: with its capture's failure if it is its
      // group's first, else its inputs'. It goes to the overflow with both,
      // for earlier_failure() to tell which.
      inputsFailure_ = ctx.error;
      row[s.inputs_failure_column()] = Slot::of_string(inputsFailure_);
      for (size_t i = 0; i < s.inputs; ++i) inputs[i] = Slot::null();
      if (!s.overflow->add(s.row.data(), &ctx.error)) {
        statementFailed_ = true;
        return false;
      }
      ctx.error = inputsFailure_;
      return false;
    }
    for (const auto &[input, key] : s.fromKey) inputs[input] = Slot::null();
  }
  if (!s.overflow->add(s.row.data(), &ctx.error)) {
    statementFailed_ = true;
    return false;
  }
  return true;
}

bool GroupBy::fold_overflow(const std::vector<uint32_t> *sorted, bool emit, std::string *error) {
  Spill &s = *spill_;
  if (!s.overflow) return true;
  std::unique_ptr<Sorter> overflow = std::move(s.overflow);
  // The groups made of it are sorted in a budget of their own: rows the
  // overflow still holds go to its files first, else a small overflow could
  // leave them no room at all.
  if (emit && !overflow->spill(error)) {
    statementFailed_ = true;
    return false;
  }
  Grouping &g = plan_.grouping;
  const std::string source = plan_.source ? plan_.source->name() : std::string();
  if (emit && !s.finished) s.finished = std::make_unique<Sorter>(s.finished_width(), s.byOrdinal, 0, s.bounds);
  // The group being read: its first row's key and captures (kept), its
  // ordinal and line.
  const size_t held = s.keys + s.captures;
  std::vector<std::string> buffers(held);
  std::vector<Slot> first(s.finished_width());
  Slot *firstKey = first.data() + 1;
  bool open = false;
  bool broken = false;  // its fold failed: the rest of its rows are let go
  // The failure of the earliest row, in input order.
  uint64_t failedAt = UINT64_MAX;
  std::string failure;
  auto failed = [&](uint64_t ordinal, std::string message) {
    if (ordinal < failedAt) {
      failedAt = ordinal;
      failure = std::move(message);
    }
  };
  std::string fatal;  // the statement's own failure (the budget, a temporary file)
  auto compare_keys = [&](const Slot *a, const Slot *b) {
    for (size_t c = 0; c < s.keys; ++c) {
      const int r = compare_slots(a[c], b[c], *g.key_orders[c]);
      if (r != 0) return r;
    }
    return 0;
  };
  // The group the rows fold into: one in memory with an equal key, or the
  // new one in s.folded.
  Aggregates *into = s.folded.get();
  size_t intoGroup = 0;
  auto find_in_memory = [&]() -> size_t {
    if (sorted) {
      // Under ExactThenMerge, the group equal under the collation.
      auto at = std::lower_bound(sorted->begin(), sorted->end(), firstKey, [&](uint32_t lead, const Slot *key) {
        return compare_keys(groups_->key(lead), key) < 0;
      });
      return at != sorted->end() && compare_keys(groups_->key(*at), firstKey) == 0 ? *at : SIZE_MAX;
    }
    // Rows of a group in memory come here only when its aggregates grow.
    if (!growing_) return SIZE_MAX;
    size_t group = SIZE_MAX;
    bool inserted = false;
    if (collated_) {
      collated_->find_or_insert(firstKey, &group, &inserted, &fatal);
    } else if (!groups_->find_or_insert(firstKey, &group, &inserted, &fatal)) {
      statementFailed_ = true;
    }
    return group;
  };
  auto close = [&] {
    if (!open || broken || into != s.folded.get() || !emit) return;
    for (size_t i = 0; i < s.results; ++i) first[1 + held + i] = s.folded->result(0, i);
    if (!s.finished->add(first.data(), &fatal)) statementFailed_ = true;
  };
  auto fold_row = [&](const Slot *row) {
    const Slot *in = s.inputs > 0 ? row + held : s.nullInputs.data();
    if (!s.fromKey.empty()) {
      std::copy(in, in + s.inputs, s.given.begin());
      for (const auto &[input, key] : s.fromKey) s.given[input] = row[key];
      in = s.given.data();
    }
    const uint64_t ordinal = static_cast<uint64_t>(row[s.failure_column() + 1].integer);
    std::string message;
    // Only a group in memory has a key that outlives the read-back.
    KeyTexts key;
    if (into != s.folded.get()) key = KeyTexts{collated_ ? collated_->key(intoGroup) : groups_->key(intoGroup), s.keys};
    if (!into->fold(intoGroup, in, ordinal, &message, key)) {
      failed(ordinal, message + at_source_line(row[s.failure_column() + 2].integer, source));
      broken = true;
    }
  };
  // The first row's sort keys, when the rows have them.
  std::vector<std::string> sortBuffers(s.pre);
  std::vector<Slot> firstSort(s.pre);
  auto same_group = [&](const Slot *full) {
    if (s.pre == 0) return compare_keys(full, firstKey) == 0;
    for (size_t c = 0; c < s.pre; ++c) {
      if (compare_slots(full[c], firstSort[c], s.byteOrder) != 0) return false;
    }
    return true;
  };
  RowsTo sink([&](const Slot *full) {
    if (!fatal.empty()) return;
    const Slot *row = full + s.pre;
    if (open && same_group(full)) {
      if (!broken) fold_row(row);
      return;
    }
    close();
    if (!fatal.empty()) return;
    open = true;
    broken = false;
    for (size_t c = 0; c < s.pre; ++c) keep(full[c], sortBuffers[c], firstSort[c]);
    for (size_t c = 0; c < held; ++c) keep(row[c], buffers[c], first[1 + c]);
    const uint64_t ordinal = static_cast<uint64_t>(row[s.failure_column() + 1].integer);
    first[0] = Slot::of_integer(static_cast<int64_t>(ordinal));
    // A group in memory had its first row before the freeze, and every row
    // here came after it: they fold into it in their order.
    const size_t inMemory = find_in_memory();
    if (!fatal.empty()) return;
    if (inMemory != SIZE_MAX) {
      into = aggregates_.get();
      intoGroup = inMemory;
      fold_row(row);
      return;
    }
    into = s.folded.get();
    intoGroup = 0;
    const Slot &captureFailure = row[s.failure_column()];
    if (captureFailure.type == ValueType::Text) {
      failed(ordinal, std::string(captureFailure.text) + at_source_line(row[s.failure_column() + 2].integer, source));
      broken = true;
      return;
    }
    s.folded->clear();
    s.folded->add_group();
    fold_row(row);
  });
  RowWindow window(sink, s.width());
  bool ok = overflow->finish(window, error);
  if (ok && fatal.empty()) close();
  overflow.reset();
  if (!ok) {
    statementFailed_ = true;
    return false;
  }
  if (!fatal.empty()) {
    *error = fatal;
    return false;
  }
  if (failedAt != UINT64_MAX) {
    *error = failure;
    return false;
  }
  return true;
}

bool GroupBy::earlier_failure(std::string *error) {
  if (!spill_ || !spill_->overflow) return false;
  std::string found;
  if (fold_overflow(nullptr, false, &found)) return false;
  *error = found;
  return true;
}

bool GroupBy::new_group(EvalContext &ctx) {
  aggregates_->add_group();
  for (auto &capture : plan_.grouping.captures) {
    Slot v;
    if (!capture->eval(ctx, v)) return false;
    if (v.type == ValueType::Text) {
      v = Slot::of_text(texts_.add(v.text), true);
      groupBytes_ += v.text.size() + 1;
    }
    captures_.push_back(v);
  }
  return true;
}

// The exact groups merged into the collation's: each group of equal keys
// goes into its first one, and the groups that remain are emitted.
bool GroupBy::merge_groups(MostlyIdentity *kept, std::vector<uint32_t> *sorted, std::string *error) {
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
  auto compare = [&](uint32_t a, uint32_t b) {
    for (size_t c = 0; c < width; ++c) {
      const int r = compare_key_forms(forms[a * width + c], forms[b * width + c], *g.key_orders[c]);
      if (r != 0) return r;
    }
    return 0;
  };
  std::vector<uint32_t> order(groups_->size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable: within equal keys the first group (the earliest row) leads.
  run_merge_sort(order, [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
  std::vector<bool> leads(order.size());
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && compare(order[i], order[j]) == 0) {
      if (!aggregates_->merge(order[i], order[j], error)) return false;
      ++j;
    }
    leads[order[i]] = true;
    if (sorted) sorted->push_back(order[i]);
    i = j;
  }
  // In the order of their first rows.
  for (uint32_t i = 0; i < leads.size(); ++i) {
    if (leads[i]) kept->push_back(i);
  }
  return true;
}

std::unique_ptr<GroupStream> GroupBy::finish(std::string *error) {
  Grouping &g = plan_.grouping;
  if (pooled()) {
    std::unique_ptr<GroupedRows> rows =
        group_in_parallel(plan_, *aggregates_, plan_.physical.key_collations, *workers_, error);
    if (rows && g.keys.empty() && rows->size() == 0) return std::make_unique<NoRows>(*aggregates_, g.captures.size());
    return rows;
  }
  MostlyIdentity kept;
  if (collated_) {
    for (uint32_t i = 0; i < collated_->size(); ++i) kept.push_back(i);
  } else {
    if (g.keys.empty() && groups_->size() == 0) {
      aggregates_->add_group();
      captures_.resize(g.captures.size());
      size_t group;
      bool inserted;
      groups_->find_or_insert(nullptr, &group, &inserted, error);
    }
    const bool spilled = spill_ && spill_->overflow;
    if (plan_.physical.grouping == GroupingPath::ExactThenMerge) {
      std::vector<uint32_t> sorted;
      if (!merge_groups(&kept, spilled ? &sorted : nullptr, error)) return nullptr;
      // The overflow's groups equal to one in memory merge into it; the
      // others are new.
      if (spilled && !fold_overflow(&sorted, true, error)) return nullptr;
    } else {
      for (uint32_t i = 0; i < groups_->size(); ++i) kept.push_back(i);
    }
  }
  if (spill_ && spill_->overflow && !fold_overflow(nullptr, true, error)) return nullptr;
  auto held = std::make_unique<LocalRows>(groups_.get(), collated_.get(), *aggregates_, captures_, g.captures.size(),
                                          std::move(kept));
  if (!spill_) return held;
  return std::make_unique<SpilledStream>(std::move(held), *spill_);
}

}  // namespace tabulon::sql
