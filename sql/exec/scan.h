// The scan: the one row loop of a statement's source rows, on one thread or
// on a pool of worker connections. It reads the source in chunks, has each
// chunk evaluated (WHERE, then the record, or GROUP BY's fold), takes the
// chunks back in input order into the one record consumer
// (record_consumer.h), and tells the first failing row in input order with
// its place, from one place.
//
// Without workers a chunk is a batch as the source's next() gives it,
// evaluated inline, each record handed straight to the consumer: the source
// is read no further than the rows used, and the rows after a LIMIT is
// reached or after a failing row are handed back to it (unread_from) for the
// next statement to read. With workers (a pooled scan) a chunk is a file's
// lines as a block of bytes cut at a line end, which the workers split in
// place, a block of whole CSV/TSV records, which they parse, or any other
// source's rows copied so that a chunk's texts sit in one block; the
// workers evaluate whole chunks through their own call sites, a few chunks
// per worker in flight, the main connection helping while it waits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/exec/pipeline/pool_workers.h"
#include "sql/plan/plan.h"
#include "sql/source/source.h"

namespace tabulon::sql {

class GroupBy;
class RecordConsumer;

// Runs the plan's source rows through WHERE into records (to records), or,
// with group, folds them into GROUP BY on this connection. workers: the
// pool of a pooled scan (plan.physical.execution), else null. False with
// *error: a row's failure ends with " (line N of 'path')".
bool scan_rows(Plan &plan, RecordConsumer &records, GroupBy *group, const GroupSortWorkers *workers,
               std::string *error);

}  // namespace tabulon::sql
