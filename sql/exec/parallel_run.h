// Statements on a pool of worker connections. The main connection reads the
// source alone, in chunks: a file's lines as blocks of bytes cut at a line
// end, which the workers split in place, and any other source's rows copied
// so that a chunk's texts sit in one block. Workers
// evaluate WHERE and the result columns of whole chunks through their own
// call sites, and for ORDER BY sort runs of chunks through their own
// collators; the main connection takes the chunks back in input order (and
// merges the sorted runs), so rows, errors and LIMIT come out exactly as in
// a single-threaded run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/parse/ast.h"
#include "engine/connection.h"
#include "sql/plan/plan.h"
#include "sql/output/sink.h"
#include "sql/parallel/worker_pool.h"

namespace tabulon::sql {

// A source that has the columns of another and no rows: what a statement is
// bound against for a worker.
std::unique_ptr<Source> columns_only(const std::vector<std::string> &columns);

// Runs plan, with workers[w] the same statement bound on pool.connection(w).
// Output and errors as run_plan's.
bool run_parallel(Plan &plan, const std::vector<Plan *> &workers, WorkerPool &pool,
                  size_t chunk_rows, RowSink &sink, std::string *error);

}  // namespace tabulon::sql
