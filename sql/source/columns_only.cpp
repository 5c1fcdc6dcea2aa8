/*
 * Copies the given names into a source whose next() reports the end on its first call.
 */
#include "sql/source/columns_only.h"

namespace tabulon::sql {
namespace {

class ColumnsOnly : public Source {
 public:
  explicit ColumnsOnly(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  const std::vector<std::string> &columns() const override { return columns_; }
  // Leaves the batch and *error untouched, so a caller sees no rows and no failure message.
  bool next(Batch &, std::string *) override { return false; }
  const std::string &name() const override { return name_; }

 private:
  std::vector<std::string> columns_;
  std::string name_;
};

}  // namespace

std::unique_ptr<Source> columns_only(const std::vector<std::string> &columns) {
  return std::make_unique<ColumnsOnly>(columns);
}

}  // namespace tabulon::sql
