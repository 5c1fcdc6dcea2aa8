// A connection as the shell's SQL sees it: the built-ins registered on it,
// the catalog of the collations loaded, and standard input, which is one
// stream for the whole run (a later FROM stdin goes on where an earlier one
// stopped). Statements are bound and run one at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "sql/parse/ast.h"
#include "sql/collation/collation_catalog.h"
#include "sql/common/memory_budget.h"
#include "engine/connection.h"
#include "sql/plan/column_origins.h"
#include "sql/plan/plan.h"
#include "sql/plan/subquery_values.h"
#include "sql/output/sink.h"
#include "sql/source/source.h"

namespace tabulon::sql {

class StandardInput;
class WorkerPool;

// Told when a statement's rows start to flow and when they stop (also on a
// failure), with the source it reads (null without FROM); the source stays
// valid in between. For a progress line.
class StatementWatch {
 public:
  virtual ~StatementWatch() = default;
  virtual void started(const Source *source) = 0;
  virtual void finished() = 0;
};

class Session {
 public:
  // stdin_source: what FROM stdin and '-' read; null when standard input
  // carries the script itself.
  Session(Connection &conn, FILE *stdin_source);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // False when the built-ins could not be registered (*error says why).
  bool ready(std::string *error) const;

  // Runs one statement. On failure returns false with *error set; the rows
  // handed to the sink before the failure stay handed.
  bool execute(const SelectStatement &stmt, RowSink &sink, std::string *error);

  // What FROM stdin answers when standard input cannot be read as data (it
  // is the terminal at a prompt): an error with this message.
  void refuse_stdin(std::string message);
  // The watch told about each statement from now on (not owned; null for none).
  void set_watch(StatementWatch *watch) { watch_ = watch; }

  // Runs every statement of a script in order, rows to out in the
  // format's mode, each failure as "Error: <message>" on err; a failed statement
  // does not stop the ones after it. Returns the number that failed.
  int run_script(std::string_view script, const FormatOptions &format, FILE *out, FILE *err);

  // Runs the statements that allow it on `threads` worker connections, each
  // with the module at module_path loaded (1: none, every statement on this
  // connection). False with *error when a worker could not be opened; the
  // session then stays single-threaded.
  bool use_threads(size_t threads, const std::string &module_path, std::string *error);
  // Rows per chunk that a worker takes (tests make it small).
  void set_chunk_rows(size_t rows) { chunkRows_ = rows; }
  // Rows per sorted run of ORDER BY (tests make it small, to merge many).
  void set_sort_run_rows(size_t rows) { sortRunRows_ = rows; }
  // How much memory each statement may hold, and where it spills the rest.
  void set_memory(MemorySettings settings) { memory_ = std::move(settings); }
  const MemorySettings &memory() const { return memory_; }
  WorkerPool *pool() { return pool_.get(); }

  Connection &connection() { return conn_; }
  const CollationCatalog &catalog() const { return catalog_; }

 private:
  // The WITH names a statement sees (session.cpp).
  struct Scope;
  // One statement, its FROM subqueries, WITH names, set operation inputs
  // and subqueries in expressions first, into sink; top: the statement the
  // user wrote (the watch is told of it alone).
  bool run_statement(const SelectStatement &stmt, Scope *scope, MemoryBudget &budget, RowSink &sink,
                     bool top, std::string *error);
  // A statement's rows into a table named name (for messages).
  bool materialize(const SelectStatement &stmt, Scope *scope, MemoryBudget &budget, const std::string &name,
                   std::shared_ptr<const MaterializedTable> *out, std::string *error);
  // A FROM's rows: a file streamed, a table, or a join; *origins gets the
  // table of each column, *fromStdin whether any input reads standard input.
  bool open_from(const SourceRef &ref, Scope *scope, MemoryBudget &budget, std::unique_ptr<Source> *out,
                 ColumnOrigins *origins, bool *fromStdin, std::string *error);
  bool open_join(const SourceRef &ref, Scope *scope, MemoryBudget &budget, std::unique_ptr<Source> *out,
                 ColumnOrigins *origins, bool *fromStdin, std::string *error);
  // A FROM item's rows as a table: a subquery's, a WITH name's, a set
  // operation's, or a file's read whole.
  bool table_of(const SourceRef &ref, Scope *scope, MemoryBudget &budget,
                std::shared_ptr<const MaterializedTable> *out, std::string *error);
  bool set_operation(const SourceRef &ref, Scope *scope, MemoryBudget &budget,
                     std::shared_ptr<const MaterializedTable> *out, std::string *error);
  bool evaluate_subqueries(const SelectStatement &stmt, Scope *scope, MemoryBudget &budget,
                           const Source *outer, SubqueryValues *values, std::string *error);
  bool evaluate_subquery(const Expr &e, Scope *scope, MemoryBudget &budget, const Source *outer,
                         SubqueryValues *values, std::string *error);
  bool run(const SelectStatement &stmt, Plan &plan, const SubqueryValues *values, const ColumnOrigins *origins,
           RowSink &sink, std::string *error);
  bool bind_on_workers(const SelectStatement &stmt, const Plan &plan, const SubqueryValues *values,
                       const ColumnOrigins *origins, std::vector<std::unique_ptr<Statement>> *calls,
                       std::vector<std::unique_ptr<Plan>> *plans, std::string *error);
  // The source is standard input, by '-' or by a path that names it.
  bool reads_standard_input(const SourceRef &ref) const;
  bool open_source(const SourceRef &ref, bool from_stdin, std::unique_ptr<Source> *out, std::string *error);
  StandardInput *standard_input(std::string *error);

  Connection &conn_;
  FILE *stdin_;
  std::unique_ptr<StandardInput> stdinInput_;
  FILE *notices_ = stderr;  // where a source's notice goes ('auto' chose ...)
  CollationCatalog catalog_;
  std::string setupError_;
  std::string stdinRefusal_;
  StatementWatch *watch_ = nullptr;
  std::unique_ptr<WorkerPool> pool_;
  size_t chunkRows_ = 8192;
  size_t sortRunRows_ = 0;
  MemorySettings memory_;
};

}  // namespace tabulon::sql
