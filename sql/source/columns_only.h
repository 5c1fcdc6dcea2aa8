// A source that has the columns of another and no rows: what a statement is
// bound against for a worker, which reads its rows from the main
// connection's chunks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/source/source.h"

namespace tabulon::sql {

std::unique_ptr<Source> columns_only(const std::vector<std::string> &columns);

}  // namespace tabulon::sql
