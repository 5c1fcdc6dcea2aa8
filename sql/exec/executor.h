// Runs a plan: pulls batches from its source through filter, grouping,
// distinct, sort and limit into a sink. Only ORDER BY, DISTINCT and GROUP BY
// hold rows; everything else streams.
#pragma once

#include <string>
#include <vector>

#include "sql/exec/pipeline/pool_workers.h"
#include "sql/exec/pipeline/row_window.h"
#include "sql/plan/plan.h"
#include "sql/output/sink.h"

namespace tabulon::sql {

// False with *error on a failure; the rows handed to the sink before it stay
// handed. An error raised by a source row ends with " (line N of 'path')".
bool run_plan(Plan &plan, RowSink &sink, std::string *error, const GroupSortWorkers *workers = nullptr);

}  // namespace tabulon::sql
