#include "sql/exec/group/distinct_rows.h"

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
  std::vector<TextOrder *> orders;
  for (auto &o : plan.distinct_orders) {
    orders.push_back(o.get());
    infos_.push_back(nullptr);
    if (o->is_bytes()) continue;
    collated_ = true;
    infos_.back() = plan.known_collations.find(o->name());
    std::string ignored;
    if (!infos_.back() || !o->refresh(&ignored)) return false;
  }
  std::vector<GroupColumn> columns;
  std::string ignored;
  if (!collated_ || !open_group_columns(orders, infos_, &keys_, &columns, &ignored)) return false;
  sortKeys_ = std::make_unique<CollatedGroups>(std::move(columns));
  return true;
}

std::unique_ptr<DistinctRows::Hasher> DistinctRows::hasher() const {
  auto h = std::make_unique<Hasher>();
  if (!sortKeys_) {
    if (collated_) return nullptr;
    h->table_ = table_.get();
    return h;
  }
  h->byteOrders_.resize(infos_.size());
  std::vector<TextOrder *> orders;
  for (TextOrder &o : h->byteOrders_) {
    orders.push_back(&o);
    h->bytes_.push_back(GroupColumn{&o, nullptr});
  }
  std::string ignored;
  if (!open_group_columns(orders, infos_, &h->keys_, &h->columns_, &ignored)) return nullptr;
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
