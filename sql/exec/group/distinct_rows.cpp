/*
 * Passes the first of each set of equal records and drops the repeats, through one of two hash
 * tables chosen in open(). Under a limited budget first() asks make_room() before the look-up;
 * once the table is frozen, a record it does not hold goes to to_overflow(). finish() sorts those
 * by value, keeps the first of each run, sorts these back by ordinal and hands them on. Workers
 * can hash ahead with a Hasher and use the other first(), which neither reserves memory nor
 * overflows.
 */
#include "sql/exec/group/distinct_rows.h"

#include <algorithm>

#include "sql/exec/order/sorter.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/output/sink.h"

namespace tabulon::sql {
namespace {

// What a kept record costs in its table besides its texts (as GroupBy's).
constexpr size_t kRecordBytes = 96;
constexpr size_t kValueBytes = 2 * sizeof(Slot);


}  // namespace

// The overflow: records with their ordinal after them, sorted by the
// compared values; then the first of each run of equal ones, ordinal first,
// sorted by it.
struct DistinctRows::Spill {
  explicit Spill(Plan &plan)
      : width(plan.record.size()), compared(plan.distinct_orders.size()), row(width + 1),
        bounds{plan.memory, plan.temp_directory, SIZE_MAX} {
    for (size_t c = 0; c < compared; ++c) byValues.push_back(SortKey{c, plan.distinct_orders[c].get(), false});
    // The ordinal is no key of the first sort, so finish() relies on equal records coming back in
    // the order they were added. The second sort has the ordinal in column 0, where finish() moves
    // it.
    byOrdinal.push_back(SortKey{0, &ordinalOrder, false});
    overflow = std::make_unique<Sorter>(width + 1, byValues, 0, bounds);
  }
  const size_t width, compared;
  std::vector<Slot> row;
  SortBounds bounds;
  std::vector<SortKey> byValues;
  TextOrder ordinalOrder;
  std::vector<SortKey> byOrdinal;
  std::unique_ptr<Sorter> overflow;
};

DistinctRows::DistinctRows(Plan &plan) : plan_(plan), memory_(plan.memory) {}
DistinctRows::~DistinctRows() = default;

bool DistinctRows::open(std::string *error) {
  std::vector<TextOrder *> orders;
  for (auto &o : plan_.distinct_orders) {
    if (!o->refresh(error)) return false;
    orders.push_back(o.get());
    collated_ = collated_ || !o->is_bytes();
  }
  if (!plan_.physical.distinct_by_sort_keys) {
    table_ = std::make_unique<KeyTable>(std::move(orders));
    return true;
  }
  infos_ = plan_.physical.distinct_collations;
  std::vector<GroupColumn> columns;
  if (!open_group_columns(orders, infos_, &keys_, &columns, error)) return false;
  sortKeys_ = std::make_unique<CollatedGroups>(std::move(columns));
  return true;
}

bool DistinctRows::first(const Slot *record, bool *isFirst, std::string *error) {
  size_t next = 0;
  // Must come before the look-up, since that may insert: a freeze decided here keeps this very
  // record out of the table.
  if (memory_.limited() && !frozen_) next = make_room(record);
  size_t group;
  if (sortKeys_) {
    if (!sortKeys_->find_or_insert(record, &group, isFirst, error)) return false;
  } else if (!table_->find_or_insert(record, &group, isFirst, error)) {
    return false;
  }
  ++ordinal_;
  if (group == SIZE_MAX) return to_overflow(record, error);
  if (*isFirst) heldBytes_ = next;
  return true;
}

// Before a record looks: when keeping it would take the table past its
// share of the budget (half of what the operators before this one leave:
// the overflow's sort, and ORDER BY after this, need the rest), the table is
// frozen. What the table would hold with the record kept, or 0.
size_t DistinctRows::make_room(const Slot *record) {
  // The record is priced as if it were new, so a repeat can bring on the freeze too.
  size_t next = heldBytes_ + kRecordBytes + plan_.distinct_orders.size() * kValueBytes;
  for (size_t c = 0; c < plan_.distinct_orders.size(); ++c) {
    if (record[c].type == ValueType::Text) next += record[c].text.size() + 1;
  }
  const MemoryBudget &budget = *plan_.memory;
  const size_t others = budget.used() - std::min(budget.used(), memory_.held());
  // With a limit of 100, 30 used and 10 of it held here, the others have 20 and the share is (100
  // - 20) / 2 = 40. The std::min calls keep the unsigned subtractions from wrapping below zero.
  const size_t share = (budget.limit() - std::min(budget.limit(), others)) / 2;
  if (next <= share && memory_.cover(next)) return next;
  frozen_ = true;
  if (sortKeys_) {
    sortKeys_->freeze();
  } else {
    table_->freeze();
  }
  return 0;
}

bool DistinctRows::to_overflow(const Slot *record, std::string *error) {
  if (!spill_) spill_ = std::make_unique<Spill>(plan_);
  std::copy(record, record + spill_->width, spill_->row.begin());
  // first() has already counted this record, so one is taken off: the first record seen has
  // ordinal 0.
  spill_->row[spill_->width] = Slot::of_integer(static_cast<int64_t>(ordinal_ - 1));
  if (!spill_->overflow->add(spill_->row.data(), error)) {
    statementFailed_ = true;
    return false;
  }
  return true;
}

bool DistinctRows::finish(const std::function<bool(const Slot *)> &take, std::string *error) {
  if (!spill_) return true;
  Spill &s = *spill_;
  auto firsts = std::make_unique<Sorter>(s.width + 1, s.byOrdinal, 0, s.bounds);
  // The first of each run of equal records, kept past its row.
  std::vector<std::string> buffers(s.compared);
  // Text slots here are views of buffers, so a run's first record can still be compared after its
  // row is gone.
  std::vector<Slot> last(s.compared);
  bool open = false;
  std::string fatal;
  std::vector<Slot> row(s.width + 1);
  RowsTo sink([&](const Slot *record) {
    if (!fatal.empty()) return;
    if (open) {
      size_t c = 0;
      while (c < s.compared && compare_slots(record[c], last[c], *plan_.distinct_orders[c]) == 0) ++c;
      if (c == s.compared) return;
    }
    open = true;
    for (size_t c = 0; c < s.compared; ++c) {
      if (record[c].type == ValueType::Text) {
        buffers[c].assign(record[c].text.data(), record[c].text.size());
        last[c] = Slot::of_string(buffers[c]);
      } else {
        last[c] = record[c];
      }
    }
    row[0] = record[s.width];
    std::copy(record, record + s.width, row.begin() + 1);
    if (!firsts->add(row.data(), &fatal)) statementFailed_ = true;
  });
  RowWindow window(sink, s.width + 1);
  // Taken out of the spill and destroyed once read, so that it is gone before the ordinals are
  // sorted; after an overflow finish() can therefore run only once.
  std::unique_ptr<Sorter> overflow = std::move(s.overflow);
  const bool ok = overflow->finish(window, error);
  overflow.reset();
  if (!ok || !fatal.empty()) {
    if (ok) *error = fatal;
    statementFailed_ = true;
    return false;
  }
  // The budget for the operators after this one.
  if (!firsts->spill(error)) {
    statementFailed_ = true;
    return false;
  }
  bool stopped = false;
  RowsTo out([&](const Slot *record) {
    if (!stopped) stopped = !take(record + 1);
  });
  RowWindow outWindow(out, s.width + 1);
  if (!firsts->finish(outWindow, error)) {
    statementFailed_ = true;
    return false;
  }
  // A stop with *error empty means that take wants no more and counts as success, so *error must
  // be empty on entry.
  return !stopped || error->empty();
}

bool DistinctRows::first(const Slot *record, const Hashes &hashes, bool *isFirst, std::string *error) {
  size_t group;
  if (sortKeys_) {
    sortKeys_->find_or_insert(record, hashes.exact, hashes.key, &group, isFirst);
    return true;
  }
  return table_->find_or_insert(record, hashes.exact, &group, isFirst, error);
}

std::unique_ptr<DistinctRows::Hasher> DistinctRows::hasher(std::string *error) const {
  auto h = std::make_unique<Hasher>();
  if (!sortKeys_) {
    h->table_ = table_.get();
    return h;
  }
  // Sized before addresses are taken, as growing later would leave the pointers dangling. Byte
  // orders will do even for collated columns, since group_hash() reads only the collator and never
  // the order.
  h->byteOrders_.resize(infos_.size());
  std::vector<TextOrder *> orders;
  for (TextOrder &o : h->byteOrders_) {
    orders.push_back(&o);
    h->bytes_.push_back(GroupColumn{&o, nullptr});
  }
  if (!open_group_columns(orders, infos_, &h->keys_, &h->columns_, error)) return nullptr;
  return h;
}

void DistinctRows::Hasher::hash(const Slot *record, Hashes *out) {
  if (table_) {
    out->exact = table_->hash(record);
    return;
  }
  out->exact = group_hash(record, bytes_);
  out->key = group_hash(record, columns_);
}

}  // namespace tabulon::sql
