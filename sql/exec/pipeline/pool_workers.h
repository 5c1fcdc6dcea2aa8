// The workers an operator of a grouped statement may hand work to.
#pragma once

#include <cstddef>
#include <vector>

#include "sql/plan/plan.h"

namespace tabulon::sql {

class TaskQueue;

// Workers that GROUP BY and the ORDER BY of its groups may run on: the queue
// they serve, and the statement as bound on each worker's connection.
struct GroupSortWorkers {
  TaskQueue *tasks = nullptr;
  std::vector<Plan *> plans;
  size_t chunk_rows = 8192;  // source rows a worker groups at a time
};

}  // namespace tabulon::sql
