// A materialized table read as a table source: its rows in batches, in
// their order. The table stays valid as long as the source (it is shared),
// so the batches' texts do too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/common/materialized_table.h"
#include "sql/source/source.h"

namespace tabulon::sql {

class TableSource : public Source {
 public:
  explicit TableSource(std::shared_ptr<const MaterializedTable> table) : table_(std::move(table)) {}
  const std::vector<std::string> &columns() const override { return table_->columns(); }
  // Each row's line is its number in the table, from 1.
  bool next(Batch &b, std::string *error) override;
  const std::string &name() const override { return table_->name(); }

 private:
  std::shared_ptr<const MaterializedTable> table_;
  size_t next_ = 0;
};

}  // namespace tabulon::sql
