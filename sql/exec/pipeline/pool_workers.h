// The workers an operator of a grouped statement may hand work to.
#pragma once

#include <cstddef>
#include <vector>

#include "sql/collation/text_order.h"
#include "sql/plan/plan.h"

namespace tabulon::sql {

class TaskQueue;

// Workers that GROUP BY may run on: the queue they serve, and for each the
// statement's grouping key orders as bound on its connection, and the whole
// statement bound there (empty: the workers only sort groups).
struct GroupSortWorkers {
  TaskQueue *tasks = nullptr;
  std::vector<std::vector<TextOrder *>> key_orders;
  std::vector<Plan *> plans;
  size_t chunk_rows = 8192;  // source rows a worker groups at a time
};

}  // namespace tabulon::sql
