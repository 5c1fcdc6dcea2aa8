#include "sql/exec/group/group_by.h"

#include "sql/collation/value_order.h"
#include "sql/exec/order/run_merge_sort.h"
#include "sql/exec/pipeline/row_step.h"

namespace tabulon::sql {
namespace {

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

}  // namespace

GroupBy::GroupBy(Plan &plan, const GroupSortWorkers *workers)
    : plan_(plan), workers_(workers),
      aggregates_(std::make_unique<Aggregates>(std::move(plan.grouping.aggregates))),
      keys_(plan.grouping.keys.size()) {}

bool GroupBy::open(std::string *error) {
  for (auto &o : plan_.grouping.key_orders) {
    if (!o->refresh(error)) return false;
  }
  std::vector<TextOrder *> orders;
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

bool GroupBy::fold(EvalContext &ctx) {
  if (!evaluate_all(plan_.grouping.keys, ctx, keys_.data())) return false;
  size_t group = 0;
  bool inserted = false;
  if (collated_) {
    if (!collated_->find_or_insert(keys_.data(), &group, &inserted, &ctx.error)) return false;
  } else if (!keys_.empty() || groups_->size() == 0) {
    // Without GROUP BY every row is in the one group; only the first looks.
    if (!groups_->find_or_insert(keys_.data(), &group, &inserted, &ctx.error)) return false;
  }
  if (inserted && !new_group(ctx)) return false;
  return aggregates_->update(group, ctx, ordinal_++);
}

bool GroupBy::new_group(EvalContext &ctx) {
  aggregates_->add_group();
  for (auto &capture : plan_.grouping.captures) {
    Slot v;
    if (!capture->eval(ctx, v)) return false;
    if (v.type == ValueType::Text) v = Slot::of_text(texts_.add(v.text), true);
    captures_.push_back(v);
  }
  return true;
}

// The exact groups merged into the collation's: each group of equal keys
// goes into its first one, and the groups that remain are emitted.
bool GroupBy::merge_groups(std::vector<uint32_t> *kept, std::string *error) {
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
  size_t nLeads = 0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && compare(order[i], order[j]) == 0) {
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

std::unique_ptr<GroupedRows> GroupBy::finish(std::string *error) {
  Grouping &g = plan_.grouping;
  if (pooled()) {
    std::unique_ptr<GroupedRows> rows =
        group_in_parallel(plan_, *aggregates_, plan_.physical.key_collations, *workers_, error);
    if (rows && g.keys.empty() && rows->size() == 0) return std::make_unique<NoRows>(*aggregates_, g.captures.size());
    return rows;
  }
  std::vector<uint32_t> kept;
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
    if (plan_.physical.grouping == GroupingPath::ExactThenMerge) {
      if (!merge_groups(&kept, error)) return nullptr;
    } else {
      for (uint32_t i = 0; i < groups_->size(); ++i) kept.push_back(i);
    }
  }
  return std::make_unique<LocalRows>(groups_.get(), collated_.get(), *aggregates_, captures_, g.captures.size(),
                                     std::move(kept));
}

}  // namespace tabulon::sql
