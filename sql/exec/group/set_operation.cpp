#include "sql/exec/group/set_operation.h"

#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {

bool RowSet::open(const std::vector<TextOrder *> &orders, const std::vector<const CollationInfo *> &infos,
                  std::string *error) {
  bool collated = false, known = true;
  for (size_t c = 0; c < orders.size(); ++c) {
    if (orders[c]->is_bytes()) continue;
    collated = true;
    if (!infos[c]) known = false;
  }
  if (collated && known) {
    if (!open_group_columns(orders, infos, &keys_, &columns_, error)) return false;
    sortKeys_ = std::make_unique<CollatedGroups>(columns_);
    byteOrders_.resize(orders.size());
    for (TextOrder &o : byteOrders_) bytes_.push_back(GroupColumn{&o, nullptr});
  } else {
    table_ = std::make_unique<KeyTable>(orders);
  }
  return true;
}

bool RowSet::add(const Slot *row, bool *added, std::string *error) {
  size_t group;
  if (sortKeys_) return sortKeys_->find_or_insert(row, &group, added, error);
  return table_->find_or_insert(row, &group, added, error);
}

void RowSet::hash(const Slot *row, Hashes *out) const {
  if (sortKeys_) {
    out->exact = group_hash(row, bytes_);
    out->key = group_hash(row, columns_);
  } else {
    out->exact = table_->hash(row);
  }
}

bool RowSet::add(const Slot *row, const Hashes &hashes, bool *added, std::string *error) {
  size_t group;
  if (sortKeys_) {
    sortKeys_->find_or_insert(row, hashes.exact, hashes.key, &group, added);
    return true;
  }
  return table_->find_or_insert(row, hashes.exact, &group, added, error);
}

namespace {

constexpr size_t kInterruptRows = 4096;

}  // namespace

bool run_set_operation(SetOp op, const MaterializedTable &left, const MaterializedTable &right,
                       const std::vector<TextOrder *> &orders, const std::vector<const CollationInfo *> &infos,
                       MemoryBudget *budget, MaterializedTable *out, std::string *error) {
  for (TextOrder *o : orders) {
    if (!o->refresh(error)) return false;
  }
  auto keep = [&](const Slot *row) {
    if (out->append(row)) return true;
    *error = budget_too_small(*budget);
    return false;
  };
  auto stopped = [&](size_t r) {
    if (r % kInterruptRows != 0 || !interrupt_requested()) return false;
    *error = kInterruptedMessage;
    return true;
  };
  bool added;
  if (op == SetOp::UnionAll) {
    for (const MaterializedTable *t : {&left, &right}) {
      for (size_t r = 0; r < t->rows(); ++r) {
        if (stopped(r) || !keep(t->row(r))) return false;
      }
    }
    return true;
  }
  // UNION: one set over both inputs. EXCEPT: the right input's rows first,
  // so that a left row is new only when it is in neither. INTERSECT: the
  // left row is new among the left's, and in the right's set.
  RowSet seen, other;
  if (!seen.open(orders, infos, error)) return false;
  if (op == SetOp::Union) {
    for (const MaterializedTable *t : {&left, &right}) {
      for (size_t r = 0; r < t->rows(); ++r) {
        if (stopped(r) || !seen.add(t->row(r), &added, error)) return false;
        if (added && !keep(t->row(r))) return false;
      }
    }
    return true;
  }
  RowSet &rights = op == SetOp::Except ? seen : other;
  if (op == SetOp::Intersect && !other.open(orders, infos, error)) return false;
  for (size_t r = 0; r < right.rows(); ++r) {
    if (stopped(r) || !rights.add(right.row(r), &added, error)) return false;
  }
  RowSet::Hashes hashes;
  for (size_t r = 0; r < left.rows(); ++r) {
    if (stopped(r)) return false;
    if (op == SetOp::Except) {
      if (!seen.add(left.row(r), &added, error)) return false;
    } else {
      // One sort key per row for both look-ups. Added to the right's set
      // means it was not there (a later equal left row is no longer new in
      // `seen`, so the addition changes nothing).
      seen.hash(left.row(r), &hashes);
      if (!seen.add(left.row(r), hashes, &added, error)) return false;
      bool missing = false;
      if (added && !other.add(left.row(r), hashes, &missing, error)) return false;
      added = added && !missing;
    }
    if (added && !keep(left.row(r))) return false;
  }
  return true;
}

}  // namespace tabulon::sql
