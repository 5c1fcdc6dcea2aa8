#include "session.h"

#include <new>

#include "binder.h"
#include "builtins.h"
#include "executor.h"
#include "parallel_run.h"
#include "parallel_sort.h"
#include "parser.h"
#include "source_open.h"
#include "standard_input.h"
#include "worker_pool.h"

namespace tabulon::sql {
namespace {

void write_message(FILE *err, const std::string &message) {
  std::fputs("Error: ", err);
  std::fwrite(message.data(), 1, message.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace

Session::Session(Connection &conn, FILE *stdin_source) : conn_(conn), stdin_(stdin_source) {
  register_all_builtins(conn_, &setupError_);
}

Session::~Session() = default;

bool Session::ready(std::string *error) const {
  if (setupError_.empty()) return true;
  *error = setupError_;
  return false;
}

void Session::refuse_stdin(std::string message) {
  stdin_ = nullptr;
  stdinRefusal_ = std::move(message);
}

StandardInput *Session::standard_input(std::string *error) {
  if (!stdin_) {
    *error = !stdinRefusal_.empty()
                 ? stdinRefusal_
                 : "FROM stdin: standard input holds the SQL script; give the SQL with -c or in a file";
    return nullptr;
  }
  if (!stdinInput_) stdinInput_ = std::make_unique<StandardInput>(stdin_);
  return stdinInput_.get();
}

bool Session::open_source(const SourceRef &ref, std::unique_ptr<Source> *out, std::string *error) {
  if (ref.kind == SourceKind::None) return true;
  StandardInput *input = nullptr;
  if (ref.path == "-" && !(input = standard_input(error))) return false;
  FILE *notices = notices_;
  const Notify notify = [notices](const std::string &notice) {
    std::fwrite(notice.data(), 1, notice.size(), notices);
    std::fputc('\n', notices);
    std::fflush(notices);
  };
  return open_table_source(ref, input, notify, out, error);
}

bool Session::execute(const SelectStatement &stmt, RowSink &sink, std::string *error) {
  try {
    std::unique_ptr<Source> source;
    if (!open_source(stmt.source, &source, error)) return false;
    Statement calls(conn_);
    calls.set_top_level(true);
    BindEnv env{conn_, calls, catalog_};
    env.distinct_as_groups = pool_ != nullptr;  // as the workers bind it
    Plan plan;
    if (!bind(stmt, env, std::move(source), &plan, error)) return false;
    // A statement that may load collations as it runs groups through their
    // compare callbacks only.
    if (calls_only_deterministic(stmt, conn_)) plan.known_collations = KnownCollations{&catalog_, &conn_};
    sink.columns(plan.names);
    struct Watching {
      StatementWatch *watch;
      ~Watching() {
        if (watch) watch->finished();
      }
    } watching{watch_};
    if (watch_) watch_->started(plan.source.get());
    const bool ok = run(stmt, plan, sink, error);
    catalog_.settle(conn_);
    if (watch_) {
      watching.watch = nullptr;
      watch_->finished();
    }
    sink.end();
    return ok;
  } catch (const std::bad_alloc &) {
    catalog_.settle(conn_);
    // Say, ORDER BY over more rows than memory holds.
    *error = "out of memory";
    return false;
  }
}

bool Session::use_threads(size_t threads, const std::string &module_path, std::string *error) {
  pool_.reset();
  if (threads <= 1) return true;
  pool_ = WorkerPool::open(threads, module_path, error);
  return pool_ != nullptr;
}

// On the pool when the statement allows it: a source read afresh (standard
// input's unread rows belong to the next statement), rows that need no
// grouping, and only deterministic calls. GROUP BY groups on the workers
// where its aggregates can be joined (see parallel_group.h). Anything the workers
// cannot bind as the main connection did runs here alone.
bool Session::run(const SelectStatement &stmt, Plan &plan, RowSink &sink, std::string *error) {
  plan.sort_run_rows = sortRunRows_;
  if (!pool_ || !plan.source || !calls_only_deterministic(stmt, conn_)) return run_plan(plan, sink, error);
  const bool scan = stmt.source.path != "-" && parallel_plan(plan);
  bool collatedGroups = false;
  for (const auto &o : plan.grouping.key_orders) collatedGroups = collatedGroups || !o->is_bytes();
  if (!scan && !plan.grouped) return run_plan(plan, sink, error);
  std::string ignored;
  if (!pool_->replay(catalog_, &ignored)) return run_plan(plan, sink, error);
  const size_t n = pool_->size();
  std::vector<std::unique_ptr<Statement>> calls(n);  // outlive the plans made on them
  std::vector<std::unique_ptr<Plan>> plans(n);
  // Made on each worker's own thread, all at once (a statement over many
  // columns takes a while to bind), so that what its rows write (the nodes'
  // values, the call sites' results) sits in that thread's memory, not in
  // cache lines shared with the other workers' plans. Each writes only its
  // own slots.
  std::unique_ptr<char[]> bound(new char[n]()), outOfMemory(new char[n]());
  pool_->start([&](size_t w) {
    try {
      Connection &conn = pool_->connection(w);
      calls[w] = std::make_unique<Statement>(conn);
      calls[w]->set_top_level(true);
      BindEnv env{conn, *calls[w], catalog_};
      env.distinct_as_groups = true;
      plans[w] = std::make_unique<Plan>();
      std::string unused;
      bound[w] = bind(stmt, env, columns_only(plan.source->columns()), plans[w].get(), &unused);
    } catch (const std::bad_alloc &) {
      outOfMemory[w] = 1;
    }
  });
  pool_->wait();
  std::vector<Plan *> workers;
  for (size_t w = 0; w < n; ++w) {
    if (outOfMemory[w]) throw std::bad_alloc();
    if (!bound[w]) return run_plan(plan, sink, error);
    workers.push_back(plans[w].get());
  }
  if (scan) return run_parallel(plan, workers, *pool_, chunkRows_, sink, error);
  TaskQueue tasks(*pool_);
  GroupSortWorkers groupSort;
  groupSort.tasks = &tasks;
  // Standard input's rows after a failing one belong to the next statement:
  // it is read no further ahead than a single-threaded run reads it.
  if (stmt.source.path != "-") groupSort.plans = workers;
  groupSort.chunk_rows = chunkRows_;
  for (Plan *p : workers) {
    std::vector<TextOrder *> orders;
    for (auto &o : p->grouping.key_orders) orders.push_back(o.get());
    groupSort.key_orders.push_back(std::move(orders));
  }
  return run_plan(plan, sink, error, &groupSort);
}

int Session::run_script(std::string_view script, const FormatOptions &format, FILE *out, FILE *err) {
  notices_ = err;
  Parser parser(script);
  SelectStatement stmt;
  std::string message;
  int failed = 0;
  for (;;) {
    Parser::Result r = parser.next(&stmt, &message);
    if (r == Parser::Result::End) break;
    bool ok = r == Parser::Result::Statement;
    if (ok) {
      WriterSink sink(out, format);
      ok = execute(stmt, sink, &message);
      std::string writeError;
      if (sink.failed(&writeError)) {
        write_message(err, writeError);
        return failed + 1;  // the output is gone: nothing after it can be seen
      }
    }
    if (!ok) {
      std::fflush(out);  // keep rows and the error in the order they happened
      write_message(err, message);
      ++failed;
    }
  }
  std::fflush(out);
  return failed;
}

}  // namespace tabulon::sql
