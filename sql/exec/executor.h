// Runs a plan, its operators in the order of the pipeline: the source's rows
// through the scan (scan.h: WHERE, on this connection or the pool's
// workers) into the records, or into GROUP BY (group/group_by.h) and its
// groups through HAVING into the records; the records through the one
// record consumer (record_consumer.h: DISTINCT, ORDER BY, OFFSET/LIMIT) into
// the sink. Only GROUP BY, DISTINCT and ORDER BY hold rows; everything else
// streams. The operators follow the plan's physical choice, with the workers
// it asked for.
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
// workers: null (one thread), or the pool the chooser asked for.
bool run_plan(Plan &plan, RowSink &sink, std::string *error, const GroupSortWorkers *workers = nullptr);

}  // namespace tabulon::sql
