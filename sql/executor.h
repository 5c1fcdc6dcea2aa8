// Runs a plan: pulls batches from its source through filter, grouping,
// distinct, sort and limit into a sink. Only ORDER BY, DISTINCT and GROUP BY
// hold rows; everything else streams.
#pragma once

#include <string>

#include "plan.h"
#include "sink.h"

namespace tabulon::sql {

// False with *error on a failure; the rows handed to the sink before it stay
// handed. An error raised by a source row ends with " (line N of 'path')".
bool run_plan(Plan &plan, RowSink &sink, std::string *error);

}  // namespace tabulon::sql
