/*
 * Tells whether a record is the first of its kind, using one of two tables chosen at construction.
 * CollatedGroups serves when some column is collated and a sort key could be opened for each such
 * column; otherwise KeyTable does. A Hasher computes the hashes apart from the table, and the
 * second first() takes them so that the lookup need not.
 */
#include "distinct_rows.h"

namespace tabulon::sql {

DistinctRows::DistinctRows(Plan &plan) {
  if (by_sort_keys(plan)) return;
  std::vector<TextOrder *> orders;
  for (auto &o : plan.distinct_orders) orders.push_back(o.get());
  table_ = std::make_unique<KeyTable>(std::move(orders));
}

bool DistinctRows::first(const Slot *record, bool *isFirst, std::string *error) {
  size_t group;
  if (sortKeys_) return sortKeys_->find_or_insert(record, &group, isFirst, error);
  return table_->find_or_insert(record, &group, isFirst, error);
}

bool DistinctRows::first(const Slot *record, const Hashes &hashes, bool *isFirst, std::string *error) {
  size_t group;
  if (sortKeys_) {
    sortKeys_->find_or_insert(record, hashes.exact, hashes.key, &group, isFirst);
    return true;
  }
  return table_->find_or_insert(record, hashes.exact, &group, isFirst, error);
}

bool DistinctRows::by_sort_keys(Plan &plan) {
  std::vector<GroupColumn> columns;
  for (auto &o : plan.distinct_orders) {
    GroupColumn column{o.get(), nullptr};
    // One entry per column, null for a byte-compared one, so that hasher() can walk infos_ by
    // column index.
    infos_.push_back(nullptr);
    if (!o->is_bytes()) {
      collated_ = true;
      const CollationInfo *info = plan.known_collations.find(o->name());
      std::string ignored;
      if (!info || !o->refresh(&ignored)) return false;
      keys_.push_back(std::make_unique<CollationKey>());
      if (!keys_.back()->open(*info, &ignored)) return false;
      column.key = keys_.back().get();
      infos_.back() = info;
    }
    columns.push_back(column);
  }
  if (!collated_) return false;
  sortKeys_ = std::make_unique<CollatedGroups>(std::move(columns));
  return true;
}

std::unique_ptr<DistinctRows::Hasher> DistinctRows::hasher() const {
  auto h = std::make_unique<Hasher>();
  if (!sortKeys_) {
    // Collated columns that ended up in KeyTable get no Hasher, so callers must be ready for null.
    if (collated_) return nullptr;
    h->table_ = table_.get();
    return h;
  }
  // Sized in full before any address is taken, because growing the vector later would leave the
  // columns with dangling pointers.
  h->byteOrders_.resize(infos_.size());
  for (size_t i = 0; i < infos_.size(); ++i) {
    GroupColumn column{&h->byteOrders_[i], nullptr};
    // Copied before column.key is set, so bytes_ never carries a sort key while columns_ does for
    // collated columns; hash() draws its exact and key hashes from these two lists.
    h->bytes_.push_back(column);
    if (infos_[i]) {
      h->keys_.push_back(std::make_unique<CollationKey>());
      std::string ignored;
      if (!h->keys_.back()->open(*infos_[i], &ignored)) return nullptr;
      column.key = h->keys_.back().get();
    }
    h->columns_.push_back(column);
  }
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
