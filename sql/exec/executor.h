// Runs a plan on the main connection, its operators in the order of the
// pipeline: the source's rows through WHERE (pipeline/row_step.h) into the
// records, or into GROUP BY (group/group_by.h) and its groups through HAVING
// into the records; the records through DISTINCT (group/distinct_rows.h),
// ORDER BY (order/order_by.h) and OFFSET/LIMIT (pipeline/row_window.h) into
// the sink. Only GROUP BY, DISTINCT and ORDER BY hold rows; everything else
// streams. The operators follow the plan's physical choice, with the workers
// it asked for. A pooled scan runs in parallel_run.h instead.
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
