#include "sql/session.h"

#include <new>

#include "sql/plan/binder.h"
#include "sql/function/builtins.h"
#include "sql/exec/executor.h"
#include "sql/exec/parallel_run.h"
#include "sql/parallel/task_queue.h"
#include "sql/parse/parser.h"
#include "sql/source/source_open.h"
#include "sql/source/standard_input.h"
#include "sql/parallel/worker_pool.h"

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

bool Session::reads_standard_input(const SourceRef &ref) const {
  if (ref.kind == SourceKind::None) return false;
  return ref.path == "-" || names_standard_input(ref.path, stdin_ != nullptr);
}

bool Session::open_source(const SourceRef &named, bool from_stdin, std::unique_ptr<Source> *out,
                          std::string *error) {
  if (named.kind == SourceKind::None) return true;
  // /dev/stdin and the like are the one stream '-' reads, not a file of their own.
  SourceRef ref = named;
  if (from_stdin) ref.path = "-";
  StandardInput *input = nullptr;
  if (from_stdin && !(input = standard_input(error))) return false;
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
    const bool fromStdin = reads_standard_input(stmt.source);
    if (!open_source(stmt.source, fromStdin, &source, error)) return false;
    Statement calls(conn_);
    calls.set_top_level(true);
    BindEnv env{conn_, calls, catalog_};
    env.distinct_as_groups = pool_ != nullptr;  // as the workers bind it
    Plan plan;
    if (!bind(stmt, env, std::move(source), &plan, error)) return false;
    ExecutionResources resources;
    resources.workers = pool_ ? pool_->size() : 0;
    resources.source_is_stdin = fromStdin;
    resources.source_is_csv = stmt.source.kind == SourceKind::Csv || stmt.source.kind == SourceKind::Tsv;
    resources.collations = KnownCollations{&catalog_, &conn_};
    if (pool_) resources.worker = &pool_->connection(0);
    resources.memory_limit = memory_.limit;
    resources.chunk_rows = chunkRows_;
    uint64_t done = 0;
    if (plan.source && !plan.source->position(&done, &resources.source_bytes)) resources.source_bytes = 0;
    choose_physical(plan, resources);
    MemoryBudget budget(memory_.limit);
    plan.memory = &budget;
    plan.temp_directory = temp_directory_of(memory_.temp_directory);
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

// Runs the plan as choose_physical decided: here alone, or with the pool's
// workers, each of which binds the statement on its own connection first.
bool Session::run(const SelectStatement &stmt, Plan &plan, RowSink &sink, std::string *error) {
  plan.sort_run_rows = sortRunRows_;
  const PhysicalPlan &physical = plan.physical;
  if (physical.execution == Execution::Nothing) return true;
  // The chooser asks for the workers only when there is a pool.
  if (!physical.bind_on_workers) return run_plan(plan, sink, error);
  std::vector<std::unique_ptr<Statement>> calls;  // outlive the plans made on them
  std::vector<std::unique_ptr<Plan>> plans;
  std::vector<Plan *> workers;
  if (!bind_on_workers(stmt, plan, &calls, &plans, error)) return false;
  for (auto &p : plans) workers.push_back(p.get());
  if (physical.execution == Execution::PooledScan) {
    return run_parallel(plan, workers, *pool_, chunkRows_, sink, error);
  }
  TaskQueue tasks(*pool_);
  GroupSortWorkers groupSort;
  groupSort.tasks = &tasks;
  groupSort.plans = workers;
  groupSort.chunk_rows = chunkRows_;
  return run_plan(plan, sink, error, &groupSort);
}

// Every worker gets the collations this connection loaded, then binds the
// statement as this connection did. A failure is the statement's error: the
// workers' connections are equal to this one, so it is no reason to run
// elsewhere.
bool Session::bind_on_workers(const SelectStatement &stmt, const Plan &plan,
                              std::vector<std::unique_ptr<Statement>> *calls,
                              std::vector<std::unique_ptr<Plan>> *plans, std::string *error) {
  if (!pool_->replay(catalog_, error)) return false;
  const size_t n = pool_->size();
  calls->resize(n);
  plans->resize(n);
  // Made on each worker's own thread, all at once (a statement over many
  // columns takes a while to bind), so that what its rows write (the nodes'
  // values, the call sites' results) sits in that thread's memory, not in
  // cache lines shared with the other workers' plans. Each writes only its
  // own slots.
  std::unique_ptr<char[]> bound(new char[n]()), outOfMemory(new char[n]());
  std::vector<std::string> bindErrors(n);
  pool_->start([&](size_t w) {
    try {
      Connection &conn = pool_->connection(w);
      (*calls)[w] = std::make_unique<Statement>(conn);
      (*calls)[w]->set_top_level(true);
      BindEnv env{conn, *(*calls)[w], catalog_};
      env.distinct_as_groups = true;
      (*plans)[w] = std::make_unique<Plan>();
      bound[w] = bind(stmt, env, columns_only(plan.source->columns()), (*plans)[w].get(), &bindErrors[w]);
    } catch (const std::bad_alloc &) {
      outOfMemory[w] = 1;
    }
  });
  pool_->wait();
  for (size_t w = 0; w < n; ++w) {
    if (outOfMemory[w]) throw std::bad_alloc();
    if (!bound[w]) {
      *error = "worker connection: " + bindErrors[w];
      return false;
    }
  }
  return true;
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
