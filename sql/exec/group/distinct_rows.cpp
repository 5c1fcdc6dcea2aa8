#include "sql/exec/group/distinct_rows.h"

namespace tabulon::sql {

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

std::unique_ptr<DistinctRows::Hasher> DistinctRows::hasher(std::string *error) const {
  auto h = std::make_unique<Hasher>();
  if (!sortKeys_) {
    h->table_ = table_.get();
    return h;
  }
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
