#include "sql/session.h"

#include <functional>
#include <new>

#include "sql/common/ascii.h"
#include "sql/exec/group/set_operation.h"
#include "sql/exec/join/join_source.h"
#include "sql/output/table_sink.h"
#include "sql/source/table_source.h"

#include "sql/plan/binder.h"
#include "sql/function/builtins.h"
#include "sql/exec/executor.h"
#include "sql/source/columns_only.h"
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

// The WITH names a statement sees: its own list's first `visible` entries,
// then the enclosing statements'. An entry's rows are made the first time a
// statement reads it, and kept for every later reader.
struct Session::Scope {
  Scope *parent = nullptr;
  const std::vector<CommonTable> *with = nullptr;
  size_t visible = 0;
  std::vector<std::shared_ptr<const MaterializedTable>> *tables = nullptr;  // one per entry of *with
};

bool Session::execute(const SelectStatement &stmt, RowSink &sink, std::string *error) {
  try {
    // One budget for the statement and every subquery it holds: the tables
    // they make live while it runs.
    MemoryBudget budget(memory_.limit);
    const bool ok = run_statement(stmt, nullptr, budget, sink, true, error);
    return ok;
  } catch (const std::bad_alloc &) {
    catalog_.settle(conn_);
    // Say, ORDER BY over more rows than memory holds.
    *error = "out of memory";
    return false;
  }
}

bool Session::materialize(const SelectStatement &stmt, Scope *scope, MemoryBudget &budget, const std::string &name,
                          std::shared_ptr<const MaterializedTable> *out, std::string *error) {
  TableSink sink(name, &budget);
  if (!run_statement(stmt, scope, budget, sink, false, error)) return false;
  if (sink.full()) {
    *error = budget_too_small(budget);
    return false;
  }
  *out = sink.table();
  return true;
}

namespace {

// The COLLATE on result column c of a set operation's input, or "".
std::string column_collation(const SelectStatement &s, size_t c) {
  const bool star = s.columns.size() == 1 && !s.columns[0].expr;
  if (star && s.source.kind == SourceKind::SetOperation) {
    std::string name = column_collation(*s.source.query, c);
    return name.empty() ? column_collation(*s.source.right, c) : name;
  }
  if (star && s.source.kind == SourceKind::Subquery) return column_collation(*s.source.query, c);
  for (const ResultColumn &rc : s.columns) {
    if (!rc.expr) return "";  // where * leaves column c is not known here
  }
  if (c >= s.columns.size()) return "";
  const Expr *e = s.columns[c].expr.get();
  return e->kind == ExprKind::Collate ? e->text : "";
}

// The number of columns s gives, when that is known without running it: no
// * in its list, or a * over a parenthesized query or a set operation whose
// inputs' counts are known (and agree: if not, its own check answers first).
bool known_width(const SelectStatement &s, size_t *width) {
  const bool star = s.columns.size() == 1 && !s.columns[0].expr;
  if (star && s.source.kind == SourceKind::Subquery) return known_width(*s.source.query, width);
  if (star && s.source.kind == SourceKind::SetOperation) {
    size_t right;
    return known_width(*s.source.query, width) && known_width(*s.source.right, &right) && *width == right;
  }
  for (const ResultColumn &rc : s.columns) {
    if (!rc.expr) return false;
  }
  *width = s.columns.size();
  return true;
}

}  // namespace

bool Session::set_operation(const SourceRef &ref, Scope *scope, MemoryBudget &budget,
                            std::shared_ptr<const MaterializedTable> *out, std::string *error) {
  const auto widths_differ = [&] {
    *error = ref.where + ": each " + set_op_word(ref.set_op) + " query must have the same number of columns";
    return false;
  };
  // Known before running either input, a mismatch reads nothing.
  size_t leftWidth, rightWidth;
  if (known_width(*ref.query, &leftWidth) && known_width(*ref.right, &rightWidth) && leftWidth != rightWidth) {
    return widths_differ();
  }
  std::shared_ptr<const MaterializedTable> left, right;
  if (!materialize(*ref.query, scope, budget, "subquery", &left, error) ||
      !materialize(*ref.right, scope, budget, "subquery", &right, error)) {
    return false;
  }
  if (left->width() != right->width()) return widths_differ();
  // A column compares under the collation either input names for it.
  std::vector<std::unique_ptr<TextOrder>> owned;
  std::vector<TextOrder *> orders;
  std::vector<const CollationInfo *> infos;
  const KnownCollations known{&catalog_, &conn_};
  for (size_t c = 0; c < left->width(); ++c) {
    std::string name = column_collation(*ref.query, c);
    const std::string other = column_collation(*ref.right, c);
    if (name.empty()) {
      name = other;
    } else if (!other.empty() && !ascii_iequal(name, other)) {
      *error = "collation mismatch between explicit collations \"" + name + "\" and \"" + other + "\"";
      return false;
    }
    owned.push_back(std::make_unique<TextOrder>());
    if (!name.empty() && !owned.back()->bind(conn_, name, error)) return false;
    orders.push_back(owned.back().get());
    infos.push_back(owned.back()->is_bytes() ? nullptr : known.find(owned.back()->name()));
  }
  auto result = std::make_shared<MaterializedTable>(left->columns(), "subquery", &budget);
  if (!run_set_operation(ref.set_op, *left, *right, orders, infos, &budget, result.get(), error)) return false;
  *out = std::move(result);
  return true;
}

bool Session::evaluate_subquery(const Expr &e, Scope *scope, MemoryBudget &budget, const Source *outer,
                                SubqueryValues *values, std::string *error) {
  SubqueryValue v;
  if (!materialize(*e.subquery, scope, budget, "subquery", &v.table, error)) {
    // A name the subquery does not know but the statement around it does:
    // a correlated subquery, which is not run.
    const std::string kNoColumn = "no such column: ";
    if (outer && error->compare(0, kNoColumn.size(), kNoColumn) == 0) {
      const std::string name = error->substr(kNoColumn.size());
      for (const std::string &c : outer->columns()) {
        if (ascii_iequal(c, name)) {
          *error = "correlated subqueries are not supported: " + name + " is a column of the outer statement";
          break;
        }
      }
    }
    return false;
  }
  const std::string at = e.subquery->place.empty() ? std::string() : e.subquery->place + ": ";
  if (e.kind != ExprKind::Exists && v.table->width() != 1) {
    *error = at + "subquery must return only one column";
    return false;
  }
  if (e.kind == ExprKind::Subquery) {
    if (v.table->rows() > 1) {
      *error = at + "more than one row returned by a subquery used as an expression";
      return false;
    }
    if (v.table->rows() == 1) v.value = v.table->row(0)[0];
  }
  if (e.kind == ExprKind::InSubquery) v.set = make_value_set(v.table);
  (*values)[&e] = std::move(v);
  return true;
}

bool Session::evaluate_subqueries(const SelectStatement &stmt, Scope *scope, MemoryBudget &budget,
                                  const Source *outer, SubqueryValues *values, std::string *error) {
  std::function<bool(const Expr &)> walk = [&](const Expr &e) {
    if (e.subquery && !evaluate_subquery(e, scope, budget, outer, values, error)) return false;
    for (const auto &a : e.args) {
      if (!walk(*a)) return false;
    }
    return true;
  };
  for (const ResultColumn &rc : stmt.columns) {
    if (rc.expr && !walk(*rc.expr)) return false;
  }
  if (stmt.where && !walk(*stmt.where)) return false;
  for (const auto &k : stmt.group_by) {
    if (!walk(*k)) return false;
  }
  if (stmt.having && !walk(*stmt.having)) return false;
  for (const OrderTerm &t : stmt.order_by) {
    if (!walk(*t.expr)) return false;
  }
  return true;
}

namespace {

// The name that qualifies a table's columns (t.col): its alias, or a WITH
// name; files and subqueries without an alias have none.
std::string qualifier_of(const SourceRef &ref) {
  if (!ref.alias.empty()) return ref.alias;
  return ref.kind == SourceKind::Named ? ref.path : std::string();
}

void add_origins(const Source &source, const SourceRef &ref, ColumnOrigins *origins) {
  const size_t input = origins->input.empty() ? 0 : origins->input.back() + 1;
  const std::string table = qualifier_of(ref);
  for (size_t c = 0; c < source.columns().size(); ++c) {
    origins->input.push_back(input);
    origins->table.push_back(table);
  }
}

}  // namespace

bool Session::table_of(const SourceRef &ref, Scope *scope, MemoryBudget &budget,
                       std::shared_ptr<const MaterializedTable> *out, std::string *error) {
  if (ref.kind == SourceKind::Subquery) {
    return materialize(*ref.query, scope, budget, ref.alias.empty() ? "subquery" : ref.alias, out, error);
  }
  if (ref.kind == SourceKind::SetOperation) return set_operation(ref, scope, budget, out, error);
  if (ref.kind == SourceKind::Named) {
    for (Scope *s = scope; s; s = s->parent) {
      for (size_t i = s->visible; i-- > 0;) {
        if (!ascii_iequal((*s->with)[i].name, ref.path)) continue;
        if (!(*s->tables)[i]) {
          // An entry sees the ones before it, and the statements around.
          Scope before = *s;
          before.visible = i;
          if (!materialize(*(*s->with)[i].query, &before, budget, (*s->with)[i].name, &(*s->tables)[i], error)) {
            return false;
          }
        }
        *out = (*s->tables)[i];
        return true;
      }
    }
    *error = "no such table: " + ref.path;
    return false;
  }
  // A file read whole: SELECT * FROM it.
  SelectStatement all;
  all.columns.emplace_back();
  all.columns.back().name = "*";
  all.source = ref;
  all.source.alias.clear();
  return materialize(all, scope, budget, ref.path == "-" ? "stdin" : ref.path, out, error);
}

bool Session::open_from(const SourceRef &ref, Scope *scope, MemoryBudget &budget, std::unique_ptr<Source> *out,
                        ColumnOrigins *origins, bool *fromStdin, std::string *error) {
  if (ref.kind == SourceKind::Join) return open_join(ref, scope, budget, out, origins, fromStdin, error);
  if (ref.kind == SourceKind::Subquery || ref.kind == SourceKind::Named || ref.kind == SourceKind::SetOperation) {
    std::shared_ptr<const MaterializedTable> table;
    if (!table_of(ref, scope, budget, &table, error)) return false;
    *out = std::make_unique<TableSource>(std::move(table));
  } else {
    const bool stdin = reads_standard_input(ref);
    *fromStdin = *fromStdin || stdin;
    if (!open_source(ref, stdin, out, error)) return false;
    if (!*out) return true;  // no FROM
  }
  add_origins(**out, ref, origins);
  return true;
}

bool Session::open_join(const SourceRef &ref, Scope *scope, MemoryBudget &budget, std::unique_ptr<Source> *out,
                        ColumnOrigins *origins, bool *fromStdin, std::string *error) {
  std::unique_ptr<Source> left;
  if (!open_from(*ref.join_left, scope, budget, &left, origins, fromStdin, error)) return false;
  const SourceRef &rightRef = *ref.join_right;
  *fromStdin = *fromStdin || reads_standard_input(rightRef);
  std::shared_ptr<const MaterializedTable> right;
  if (!table_of(rightRef, scope, budget, &right, error)) return false;
  const size_t rightFrom = left->columns().size();
  TableSource rightColumns(right);
  add_origins(rightColumns, rightRef, origins);
  auto calls = std::make_unique<Statement>(conn_);
  calls->set_top_level(true);
  auto condition = std::make_unique<JoinCondition>();
  // No condition (CROSS JOIN, a comma): nothing to bind.
  BindJoinCondition rebind = [](Connection &, Statement &, JoinCondition *, std::string *) { return true; };
  if (!ref.using_columns.empty()) {
    // Each name once on either side, matched by bytes; the right's copy is
    // then the left's.
    origins->merged.resize(origins->input.size(), false);
    for (const std::string &name : ref.using_columns) {
      size_t l = SIZE_MAX, r = SIZE_MAX;
      for (size_t c = 0; c < rightFrom; ++c) {
        if (origins->is_merged(c) || !ascii_iequal(left->columns()[c], name)) continue;
        if (l != SIZE_MAX && origins->input[l] != origins->input[c]) {
          *error = "ambiguous column name in USING: " + name;
          return false;
        }
        if (l == SIZE_MAX) l = c;
      }
      for (size_t c = 0; c < right->width() && r == SIZE_MAX; ++c) {
        if (ascii_iequal(right->columns()[c], name)) r = rightFrom + c;
      }
      if (l == SIZE_MAX || r == SIZE_MAX) {
        *error = "no such column in USING: " + name + (l == SIZE_MAX ? " (left side)" : " (right side)");
        return false;
      }
      condition->left_keys.push_back(make_column(l));
      condition->right_keys.push_back(make_column(r));
      condition->key_orders.push_back(std::make_unique<TextOrder>());
      origins->merged[r] = true;
    }
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t k = 0; k < condition->left_keys.size(); ++k) {
      size_t l = 0, r = 0;
      condition->left_keys[k]->column(&l);
      condition->right_keys[k]->column(&r);
      pairs.emplace_back(l, r);
    }
    rebind = [pairs](Connection &, Statement &, JoinCondition *into, std::string *) {
      for (const auto &[l, r] : pairs) {
        into->left_keys.push_back(make_column(l));
        into->right_keys.push_back(make_column(r));
        into->key_orders.push_back(std::make_unique<TextOrder>());
      }
      return true;
    };
  } else if (ref.on) {
    std::vector<std::string> columns = left->columns();
    columns.insert(columns.end(), right->columns().begin(), right->columns().end());
    auto values = std::make_shared<SubqueryValues>();
    std::function<bool(const Expr &)> walk = [&](const Expr &e) {
      if (e.subquery && !evaluate_subquery(e, scope, budget, nullptr, values.get(), error)) return false;
      for (const auto &a : e.args) {
        if (!walk(*a)) return false;
      }
      return true;
    };
    if (!walk(*ref.on)) return false;
    BindEnv env{conn_, *calls, catalog_};
    env.subqueries = values.get();
    env.origins = origins;
    if (!bind_join_condition(*ref.on, env, columns, rightFrom, condition.get(), error)) return false;
    // On a worker's connection, as here: the same names, the same
    // subqueries' values (read only, from any thread).
    rebind = [this, on = ref.on.get(), columns = std::move(columns), rightFrom, values,
              joinOrigins = *origins](Connection &conn, Statement &stmt, JoinCondition *into, std::string *err) {
      BindEnv workerEnv{conn, stmt, catalog_};
      workerEnv.subqueries = values.get();
      workerEnv.origins = &joinOrigins;
      return bind_join_condition(*on, workerEnv, columns, rightFrom, into, err);
    };
  }
  auto join = std::make_unique<JoinSource>(std::move(left), std::move(right), ref.join_kind, std::move(calls),
                                           std::move(condition), &budget, std::move(rebind));
  if (!join->build(KnownCollations{&catalog_, &conn_}, pool_.get(), error)) return false;
  *out = std::move(join);
  return true;
}

bool Session::run_statement(const SelectStatement &stmt, Scope *scope, MemoryBudget &budget, RowSink &sink,
                            bool top, std::string *error) {
  Scope local;
  std::vector<std::shared_ptr<const MaterializedTable>> withTables(stmt.with.size());
  if (!stmt.with.empty()) {
    local.parent = scope;
    local.with = &stmt.with;
    local.visible = stmt.with.size();
    local.tables = &withTables;
    scope = &local;
  }
  std::unique_ptr<Source> source;
  const SourceRef &ref = stmt.source;
  bool fromStdin = false;
  ColumnOrigins origins;
  if (!open_from(ref, scope, budget, &source, &origins, &fromStdin, error)) return false;
  SubqueryValues values;
  if (!evaluate_subqueries(stmt, scope, budget, source.get(), &values, error)) return false;
  Statement calls(conn_);
  calls.set_top_level(true);
  BindEnv env{conn_, calls, catalog_};
  env.distinct_as_groups = pool_ != nullptr;  // as the workers bind it
  env.subqueries = &values;
  env.origins = &origins;
  Plan plan;
  const auto *join = dynamic_cast<const JoinSource *>(source.get());
  if (!bind(stmt, env, std::move(source), &plan, error)) return false;
  ExecutionResources resources;
  if (join) {
    resources.join_condition = &join->condition_uses();
    resources.join_probes_anywhere = join->probes_anywhere();
    resources.join_max_matches = join->max_matches();
    const SourceKind left = ref.join_left->kind;
    resources.join_left_is_csv = left == SourceKind::Csv || left == SourceKind::Tsv;
  }
  resources.workers = pool_ ? pool_->size() : 0;
  resources.source_is_stdin = fromStdin;
  resources.source_is_csv = ref.kind == SourceKind::Csv || ref.kind == SourceKind::Tsv;
  resources.collations = KnownCollations{&catalog_, &conn_};
  if (pool_) resources.worker = &pool_->connection(0);
  resources.memory_limit = memory_.limit;
  resources.chunk_rows = chunkRows_;
  uint64_t done = 0;
  if (plan.source && !plan.source->position(&done, &resources.source_bytes)) resources.source_bytes = 0;
  choose_physical(plan, resources);
  plan.memory = &budget;
  plan.temp_directory = temp_directory_of(memory_.temp_directory);
  sink.columns(plan.names);
  StatementWatch *watch = top ? watch_ : nullptr;
  struct Watching {
    StatementWatch *watch;
    ~Watching() {
      if (watch) watch->finished();
    }
  } watching{watch};
  if (watch) watch->started(plan.source.get());
  const bool ok = run(stmt, plan, &values, &origins, sink, error);
  catalog_.settle(conn_);
  if (watch) {
    watching.watch = nullptr;
    watch->finished();
  }
  sink.end();
  return ok;
}

bool Session::use_threads(size_t threads, const std::string &module_path, std::string *error) {
  pool_.reset();
  if (threads <= 1) return true;
  pool_ = WorkerPool::open(threads, module_path, error);
  return pool_ != nullptr;
}

// Runs the plan as choose_physical decided: here alone (no workers: the scan
// evaluates every row inline), or with the pool's workers, each of which
// binds the statement on its own connection first.
bool Session::run(const SelectStatement &stmt, Plan &plan, const SubqueryValues *values,
                  const ColumnOrigins *origins, RowSink &sink, std::string *error) {
  plan.sort_run_rows = sortRunRows_;
  const PhysicalPlan &physical = plan.physical;
  if (physical.execution == Execution::Nothing) return true;
  // The chooser asks for the workers only when there is a pool.
  if (!physical.bind_on_workers) return run_plan(plan, sink, error);
  std::vector<std::unique_ptr<Statement>> calls;  // outlive the plans made on them
  std::vector<std::unique_ptr<Plan>> plans;
  std::vector<Plan *> workers;
  if (physical.expand_join) {
    // The main connection helps with chunks as it waits: it expands them too.
    plan.expansion = plan.source->expansion(conn_, error);
    if (!plan.expansion) return false;
  }
  if (!bind_on_workers(stmt, plan, values, origins, &calls, &plans, error)) return false;
  if (physical.expand_join && !plan.source->hand_input_rows()) {
    *error = "the join's left rows cannot be read on the pool";
    return false;
  }
  for (auto &p : plans) workers.push_back(p.get());
  TaskQueue tasks(*pool_);
  GroupSortWorkers onPool;
  onPool.tasks = &tasks;
  onPool.plans = workers;
  onPool.chunk_rows = chunkRows_;
  return run_plan(plan, sink, error, &onPool);
}

// Every worker gets the collations this connection loaded, then binds the
// statement as this connection did. A failure is the statement's error: the
// workers' connections are equal to this one, so it is no reason to run
// elsewhere.
bool Session::bind_on_workers(const SelectStatement &stmt, const Plan &plan, const SubqueryValues *values,
                              const ColumnOrigins *origins, std::vector<std::unique_ptr<Statement>> *calls,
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
      env.subqueries = values;
      env.origins = origins;
      (*plans)[w] = std::make_unique<Plan>();
      bound[w] = bind(stmt, env, columns_only(plan.source->columns()), (*plans)[w].get(), &bindErrors[w]);
      if (bound[w] && plan.physical.expand_join) {
        (*plans)[w]->expansion = plan.source->expansion(conn, &bindErrors[w]);
        bound[w] = (*plans)[w]->expansion != nullptr;
      }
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
