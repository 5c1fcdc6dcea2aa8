// A statement's rows into a materialized table, for another statement to
// read. A row the memory budget cannot hold ends the keeping: the statement
// then fails with the budget's message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/common/materialized_table.h"
#include "sql/output/sink.h"

namespace tabulon::sql {

class TableSink : public RowSink {
 public:
  TableSink(std::string name, MemoryBudget *budget) : name_(std::move(name)), budget_(budget) {}
  void columns(const std::vector<std::string> &names) override {
    table_ = std::make_shared<MaterializedTable>(names, name_, budget_);
  }
  void row(const Slot *values, size_t n) override {
    (void)n;
    if (!full_ && !table_->append(values)) full_ = true;
  }
  // The budget could not hold every row.
  bool full() const { return full_; }
  std::shared_ptr<MaterializedTable> table() const { return table_; }

 private:
  std::string name_;
  MemoryBudget *budget_;
  std::shared_ptr<MaterializedTable> table_;
  bool full_ = false;
};

}  // namespace tabulon::sql
