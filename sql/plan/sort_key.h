// One ORDER BY key as the binder resolves it: which column of the rows that
// are sorted, under which text order, which way.
#pragma once

#include <cstddef>

#include "sql/collation/text_order.h"

namespace tabulon::sql {

struct SortKey {
  size_t column = 0;  // in the rows sorted
  TextOrder *order = nullptr;
  bool descending = false;
};

}  // namespace tabulon::sql
