// The workers an operator may hand work to.
#pragma once

#include <cstddef>
#include <vector>

#include "sql/plan/plan.h"

namespace tabulon::sql {

class TaskQueue;

// Workers that a pooled scan, GROUP BY and ORDER BY may run on: the queue
// they serve, and the statement as bound on each worker's connection.
struct GroupSortWorkers {
  TaskQueue *tasks = nullptr;
  std::vector<Plan *> plans;
  size_t chunk_rows = 8192;  // source rows a worker evaluates or groups at a time
};

}  // namespace tabulon::sql
