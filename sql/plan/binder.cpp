/*
 * Turns a parsed SELECT, or the ON condition of a join, into compiled nodes that read columns by
 * number. The two functions at the end each set up a binder over a plan, run it once, and turn a
 * thrown bind error into false and a message. Compilation goes back and forth between a step that
 * decides what an expression means in its context and one that builds the node for its kind. In a
 * grouped statement, keys, aggregate arguments and captured columns are compiled against the
 * source row, and what stands outside them reads slots of the grouping's value list. Names and
 * keys are therefore registered before the expressions that look them up are compiled.
 */
#include "sql/plan/binder.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "sql/common/ascii.h"
#include "sql/function/default_locale_case.h"

namespace tabulon::sql {
namespace {

// Thrown by fail() from any depth of the recursion and caught in the two entry points, so the
// methods in between need no error returns.
struct BindError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw BindError{std::move(message)}; }

// Goes by name, argument count and star alone: min(x) is an aggregate, while min(x, y) is not and
// goes on to compile_call() as an ordinary function.
bool is_aggregate_call(const Expr &e) {
  if (e.kind != ExprKind::Call) return false;
  AggKind kind;
  const bool star = e.args.size() == 1 && e.args[0]->kind == ExprKind::Star;
  return find_aggregate(e.text, e.args.size(), star, &kind);
}

// Looks only at the tree as written. An alias that stands for an aggregate is not followed here;
// has_aggregate() does that.
bool contains_aggregate(const Expr &e) {
  if (is_aggregate_call(e)) return true;
  for (const auto &a : e.args) {
    if (contains_aggregate(*a)) return true;
  }
  return false;
}

bool references_columns(const Expr &e) {
  if (e.kind == ExprKind::Column) return true;
  for (const auto &a : e.args) {
    if (references_columns(*a)) return true;
  }
  return false;
}

// An expression without its top-level COLLATE, and the collation's name.
const Expr &strip_collate(const Expr &e, std::string *collation) {
  const Expr *x = &e;
  while (x->kind == ExprKind::Collate) {
    // The outermost COLLATE wins, and a name the caller passes in already filled is kept. The
    // GROUP BY code in bind() relies on the latter.
    if (collation->empty()) *collation = x->text;
    x = x->args[0].get();
  }
  return *x;
}

// Joins argument counts for a message: {1, 2, 3} gives "1, 2 or 3" and {1, 2} gives "1 or 2".
std::string list_counts(const std::vector<int> &counts) {
  std::string takes;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) takes += i + 1 == counts.size() ? " or " : ", ";
    takes += std::to_string(counts[i]);
  }
  return takes;
}

// Holds the state of one binding. items_, resolving_ and the plan's names have to be complete
// before the first compile(), because alias look-ups index all three by the same position and the
// name index is built only once.
class Binder {
 public:
  Binder(BindEnv &env, Plan &plan) : Binder(env, plan, plan.source ? &plan.source->columns() : nullptr) {}
  Binder(BindEnv &env, Plan &plan, const std::vector<std::string> *columns)
      : env_(env), plan_(plan), columns_(columns) {
    // compile_generic() marks columns by index, so the vector needs its full size before anything
    // is compiled.
    if (columns_) plan.used_columns.assign(columns_->size(), false);
  }

  void bind(const SelectStatement &s);
  void bind_join(const Expr &on, size_t right_from, JoinCondition *out);

 private:
  // Row expressions run on a source row, and their column nodes number source columns. Group
  // expressions run once per group, and their column nodes number entries of group_values.
  enum class Context { Row, Group };

  NodePtr compile(const Expr &e, Context ctx);
  NodePtr compile_generic(const Expr &e, Context ctx);
  NodePtr compile_aggregate(const Expr &e);
  NodePtr compile_call(const Expr &e, Context ctx);
  NodePtr compile_subquery(const Expr &e, Context ctx);
  std::vector<NodePtr> compile_args(const Expr &e, Context ctx, size_t from = 0);
  TextOrder order_named(const std::string &name);
  // The collation of a comparison: an explicit COLLATE on any of its
  // operands orders them all; two different ones are an error. Without
  // one texts compare as bytes.
  TextOrder order_of(const Expr *const *operands, size_t count);
  TextOrder order_of(const Expr &a) {
    const Expr *operands[] = {&a};
    return order_of(operands, 1);
  }
  TextOrder order_of(const Expr &a, const Expr &b) {
    const Expr *operands[] = {&a, &b};
    return order_of(operands, 2);
  }
  std::unique_ptr<TextOrder> owned_order(const std::string &name) {
    return std::make_unique<TextOrder>(name.empty() ? TextOrder() : order_named(name));
  }
  // The source column a column reference names (t.col, or col in one table only).
  size_t column_index(const Expr &column) const;
  // The result column an ORDER BY term (its COLLATE stripped) names: by
  // number, alias or its very expression; SIZE_MAX for none, or for a
  // number out of range.
  size_t output_column(const Expr &e) const;
  bool distinct_as_groups(const SelectStatement &s) const;
  // e is a column reference that cannot be a result column's alias: a
  // source column's name, qualified or not, or one that * made.
  bool is_source_column(const Expr &e) const;
  // A result column's alias used in WHERE, GROUP BY, HAVING or ORDER BY
  // stands for its expression; null when name is no alias.
  NodePtr compile_alias(const std::string &name, Context ctx);
  // What tells a grouping key's expression apart: its describe(), or for a
  // column that * made, its place (a join's tables may share a name).
  std::string key_text(const Expr &e) const {
    const size_t star = star_column(e);
    return star == SIZE_MAX ? describe(e) : "\x01" + std::to_string(star);
  }
  // The counter advances even when the text is already present, so positions stay in step with
  // grouping.keys: GROUP BY a, a, b maps a to 0 and b to 2. Call it exactly once per key pushed.
  void add_key_text(std::string text) { keyIndex_.try_emplace(std::move(text), keyCount_++); }
  // contains_aggregate(), looking through aliases.
  bool has_aggregate(const Expr &e, int depth = 0) const;

  // The result columns of a name, in their order.
  const std::vector<size_t> *items_named(const std::string &name) const;
  // The source column that e stands for when it is one that * made;
  // SIZE_MAX otherwise. Those need no look-up by name.
  size_t star_column(const Expr &e) const {
    if (stars_.empty()) return SIZE_MAX;
    const std::less<const Expr *> before;
    // Membership is told by address, so an expression must be passed on by reference; a copy of a
    // star column would no longer be recognised. std::less orders unrelated pointers, which the
    // built-in < does not promise.
    if (before(&e, stars_.data()) || !before(&e, stars_.data() + stars_.size())) return SIZE_MAX;
    return static_cast<size_t>(e.integer);
  }

  BindEnv &env_;
  std::vector<const Expr *> items_;
  std::vector<Expr> stars_;  // what each * stands for; integer: the source column
  // By ASCII lower-case name, made at the first look-up, so that binding
  // is linear in the columns however many there are.
  mutable std::unordered_map<std::string, std::vector<size_t>> itemsByName_;
  mutable bool itemsIndexed_ = false;
  mutable std::unordered_map<std::string, size_t> columnIndex_;  // the first of a name
  // The first of each table's name and column's, as "table\0column".
  mutable std::unordered_map<std::string, size_t> qualifiedIndex_;
  // Names that columns of more than one input of a join share.
  mutable std::unordered_map<std::string, bool> ambiguous_;
  mutable bool columnsIndexed_ = false;
  const std::unordered_map<std::string, size_t> &column_names() const;
  // describe() of each GROUP BY key, to its first key's index.
  std::unordered_map<std::string, size_t> keyIndex_;
  size_t keyCount_ = 0;
  // One flag per result column.
  std::vector<bool> resolving_;  // aliases being expanded, against a loop
  // Which side of a join e reads: 1 the left inputs, 2 the right one, 3 both.
  int join_sides(const Expr &e, size_t right_from) const;

  Plan &plan_;
  const std::vector<std::string> *columns_ = nullptr;
};

// ORs together the sides of the columns in the tree, so an expression without columns gives 0.
// With right_from 3, column 1 gives 1, column 4 gives 2, and a sum of both gives 3.
int Binder::join_sides(const Expr &e, size_t right_from) const {
  int sides = 0;
  if (e.kind == ExprKind::Column) sides |= column_index(e) < right_from ? 1 : 2;
  for (const auto &a : e.args) sides |= join_sides(*a, right_from);
  return sides;
}

// Splits ON at its top-level ANDs. An equality with one operand reading only left inputs and the
// other only the right one becomes a key pair; the remaining terms are ANDed into the filter,
// which stays as it was when there are none. For a.x = b.x AND a.y > 3, the first term is a key
// and the second the filter.
void Binder::bind_join(const Expr &on, size_t right_from, JoinCondition *out) {
  // With no result columns there are no aliases, so a name in ON can only be a source column.
  items_.clear();
  resolving_.clear();
  std::vector<const Expr *> terms, rest;
  std::function<void(const Expr &)> split = [&](const Expr &e) {
    if (e.kind == ExprKind::And) {
      split(*e.args[0]);
      split(*e.args[1]);
    } else {
      terms.push_back(&e);
    }
  };
  split(on);
  // Tested ahead of compile(), which would refuse an aggregate too, but with a message that does
  // not mention ON.
  if (contains_aggregate(on)) fail("aggregate functions are not allowed in JOIN ... ON");
  for (const Expr *t : terms) {
    if (t->kind == ExprKind::Compare && t->op == CompareOp::Eq) {
      const Expr *l = t->args[0].get();
      const Expr *r = t->args[1].get();
      const int ls = join_sides(*l, right_from), rs = join_sides(*r, right_from);
      if (ls == 2 && rs == 1) std::swap(l, r);
      // ls and rs still describe the operands before the swap, so both orders have to be accepted
      // here. From here on l is the left side's expression.
      if ((ls == 1 && rs == 2) || (ls == 2 && rs == 1)) {
        // The three vectors grow together, one entry per key pair. Right keys keep column numbers
        // counted over the whole joined row, not from right_from.
        out->key_orders.push_back(std::make_unique<TextOrder>(order_of(*l, *r)));
        out->left_keys.push_back(compile(*l, Context::Row));
        out->right_keys.push_back(compile(*r, Context::Row));
        continue;
      }
    }
    rest.push_back(t);
  }
  for (const Expr *t : rest) {
    NodePtr term = compile(*t, Context::Row);
    out->filter = out->filter ? make_logic(ExprKind::And, std::move(out->filter), std::move(term)) : std::move(term);
  }
}

// Fails for a collation the connection cannot bind, and notes in the plan each one that is not
// plain byte order. Some callers drop the result and want just these two effects.
TextOrder Binder::order_named(const std::string &name) {
  TextOrder order;
  std::string error;
  if (!order.bind(env_.conn, name, &error)) fail(error);
  if (!order.is_bytes()) plan_.collations_named.push_back(order.name());
  return order;
}

TextOrder Binder::order_of(const Expr *const *operands, size_t count) {
  std::string name;
  for (size_t i = 0; i < count; ++i) {
    std::string own;
    // Only a COLLATE at the top of an operand counts; one inside a function's argument does not
    // order the comparison.
    strip_collate(*operands[i], &own);
    if (own.empty()) continue;
    if (name.empty()) {
      name = std::move(own);
    } else if (!ascii_iequal(name, own)) {
      fail("collation mismatch between explicit collations \"" + name + "\" and \"" + own + "\"");
    }
  }
  return name.empty() ? TextOrder() : order_named(name);
}

// Fills the qualified, unqualified and ambiguous name maps in one pass at the first call. Without
// a source the maps stay empty, and every look-up then misses.
const std::unordered_map<std::string, size_t> &Binder::column_names() const {
  if (!columnsIndexed_ && columns_) {
    columnIndex_.reserve(columns_->size());
    const ColumnOrigins *origins = env_.origins;
    for (size_t i = 0; i < columns_->size(); ++i) {
      std::string name = ascii_lower((*columns_)[i]);
      // The zero byte keeps table and column apart, so that "a" with "bc" and "ab" with "c" make
      // different keys.
      if (origins && !origins->table[i].empty()) {
        qualifiedIndex_.try_emplace(ascii_lower(origins->table[i]) + '\0' + name, i);
      }
      // A merged column is entered above under its table's name only, so it can neither answer an
      // unqualified name nor make one ambiguous.
      if (origins && origins->is_merged(i)) continue;
      auto [first, fresh] = columnIndex_.try_emplace(name, i);
      // A name repeated within one input quietly means its first column. Only a repeat from
      // another input makes it ambiguous.
      if (origins && !fresh && origins->input[first->second] != origins->input[i]) ambiguous_[name] = true;
    }
  }
  columnsIndexed_ = true;
  return columnIndex_;
}

const std::vector<size_t> *Binder::items_named(const std::string &name) const {
  if (!itemsIndexed_) {
    itemsByName_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) itemsByName_[ascii_lower(plan_.names[i])].push_back(i);
    itemsIndexed_ = true;
  }
  auto it = itemsByName_.find(ascii_lower(name));
  return it == itemsByName_.end() ? nullptr : &it->second;
}

size_t Binder::column_index(const Expr &column) const {
  // Needed for t.col as well, since this call is what fills qualifiedIndex_.
  const auto &names = column_names();
  if (!column.table.empty()) {
    auto it = qualifiedIndex_.find(ascii_lower(column.table) + '\0' + ascii_lower(column.text));
    if (it == qualifiedIndex_.end()) fail("no such column: " + column.table + "." + column.text);
    return it->second;
  }
  const std::string name = ascii_lower(column.text);
  auto it = names.find(name);
  if (it == names.end()) fail("no such column: " + column.text);
  // Ambiguity is an error only where the name is used, so joined tables may share names that the
  // statement does not mention unqualified.
  if (ambiguous_.count(name)) {
    fail("near \"" + column.text + "\" at line " + std::to_string(column.line) + ", column " +
         std::to_string(column.column) + ": ambiguous column name: " + column.text);
  }
  return it->second;
}

bool Binder::has_aggregate(const Expr &e, int depth) const {
  if (is_aggregate_call(e)) return true;
  // depth counts the aliases followed, not the levels of the tree. The bound ends the recursion
  // when aliases refer to each other.
  if (e.kind == ExprKind::Column && !is_source_column(e) && depth < 8) {
    if (const std::vector<size_t> *named = items_named(e.text)) {
      for (size_t i : *named) {
        if (has_aggregate(*items_[i], depth + 1)) return true;
      }
    }
  }
  for (const auto &a : e.args) {
    if (has_aggregate(*a, depth)) return true;
  }
  return false;
}

// The first result column that matches by alias or by text wins. A bare alias therefore beats a
// source column of the same name here, the reverse of compile(): with SELECT upper(x) AS x, ORDER
// BY x sorts by the result, but ORDER BY x || 'a' reads the source's x.
size_t Binder::output_column(const Expr &e) const {
  if (e.kind == ExprKind::Integer) {
    // Numbers count from 1: with three result columns, 3 gives index 2, while 0 and 4 give
    // SIZE_MAX.
    if (e.integer < 1 || e.integer > static_cast<int64_t>(items_.size())) return SIZE_MAX;
    return static_cast<size_t>(e.integer - 1);
  }
  const std::string text = describe(e);
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string ignored;
    if ((e.kind == ExprKind::Column && e.table.empty() && ascii_iequal(plan_.names[i], e.text)) ||
        describe(strip_collate(*items_[i], &ignored)) == text) {
      return i;
    }
  }
  return SIZE_MAX;
}

// Whether SELECT DISTINCT ... ORDER BY may run as a grouping by its result columns. Every sort
// term must name a result column, so that the sort needs nothing beyond the keys. items_ must
// already be set.
bool Binder::distinct_as_groups(const SelectStatement &s) const {
  if (!env_.distinct_as_groups || !s.distinct || !columns_ || s.order_by.empty()) return false;
  for (const OrderTerm &t : s.order_by) {
    std::string ignored;
    if (output_column(strip_collate(*t.expr, &ignored)) == SIZE_MAX) return false;
  }
  return true;
}

// A qualified name counts even if no such column exists, so that it goes on to column_index() and
// its error instead of being tried as an alias.
bool Binder::is_source_column(const Expr &e) const {
  return !e.table.empty() || star_column(e) != SIZE_MAX || column_names().count(ascii_lower(e.text)) != 0;
}

NodePtr Binder::compile_alias(const std::string &name, Context ctx) {
  const std::vector<size_t> *named = items_named(name);
  if (!named) return nullptr;
  for (size_t i : *named) {
    // An alias under expansion is skipped, which ends loops: for SELECT b + 1 AS a, a + 1 AS b,
    // expanding b leads to a and back to b, which then fails as an unknown column. The flag needs
    // no reset on a throw, since the error also ends the binder.
    if (resolving_[i]) continue;
    resolving_[i] = true;
    NodePtr node = compile(*items_[i], ctx);
    resolving_[i] = false;
    return node;
  }
  return nullptr;
}

// A source column takes precedence over an alias. In Group context a subtree without aggregates is
// taken whole, as a key or a capture, and one with an aggregate is descended into. With GROUP BY
// upper(k), upper(k) || count(*) becomes a concatenation of two group values, key 0 and aggregate
// 0.
NodePtr Binder::compile(const Expr &e, Context ctx) {
  if (e.kind == ExprKind::Column && !is_source_column(e)) {
    if (NodePtr alias = compile_alias(e.text, ctx)) return alias;
  }
  if (ctx == Context::Group) {
    if (is_aggregate_call(e)) return compile_aggregate(e);
    if (e.kind == ExprKind::Collate) {
      // The COLLATE of a key's result column: the key itself.
      order_named(e.text);
      // Keys are registered without their COLLATE, so only the bare operand can match one.
      return compile(*e.args[0], ctx);
    }
    if (!has_aggregate(e)) {
      // An expression without columns is the same for the whole group and takes no group value.
      if (!references_columns(e)) return compile_generic(e, Context::Row);
      // Read at the group's first row, so a grouped column shows that
      // row's text.
      Grouping &g = plan_.grouping;
      auto key = keyIndex_.find(key_text(e));
      if (key != keyIndex_.end()) {
        // The node numbers the new entry in group_values, not the key. A key used twice gets two
        // entries that point to the same key.
        g.group_values.push_back({Grouping::GroupValue::Key, key->second});
        return make_column(g.group_values.size() - 1);
      }
      g.captures.push_back(compile_generic(e, Context::Row));
      g.group_values.push_back({Grouping::GroupValue::Capture, g.captures.size() - 1});
      return make_column(g.group_values.size() - 1);
    }
  } else if (is_aggregate_call(e)) {
    fail("misuse of aggregate function " + e.text + "()");
  }
  return compile_generic(e, ctx);
}

// Requires is_aggregate_call(e), which guarantees a first argument and that find_aggregate() sets
// the kind. Arguments are compiled for the source row, so an aggregate nested in another is
// refused there.
NodePtr Binder::compile_aggregate(const Expr &e) {
  AggregateCall agg;
  const bool star = e.args[0]->kind == ExprKind::Star;
  find_aggregate(e.text, e.args.size(), star, &agg.kind);
  agg.name = e.text;
  agg.distinct = e.distinct;
  if (!star) {
    agg.arg = compile(*e.args[0], Context::Row);
    // Read from the syntax tree, because compile() drops the COLLATE.
    agg.order = order_of(*e.args[0]);
  }
  if (e.args.size() > 1) agg.separator = compile(*e.args[1], Context::Row);
  Grouping &g = plan_.grouping;
  g.aggregates.push_back(std::move(agg));
  g.group_values.push_back({Grouping::GroupValue::Aggregate, g.aggregates.size() - 1});
  return make_column(g.group_values.size() - 1);
}

std::vector<NodePtr> Binder::compile_args(const Expr &e, Context ctx, size_t from) {
  std::vector<NodePtr> out;
  for (size_t i = from; i < e.args.size(); ++i) out.push_back(compile(*e.args[i], ctx));
  return out;
}

// Tries the connection's native functions first, then binds a call site on the statement. The name
// alone does not settle it: the argument count takes part in both look-ups.
NodePtr Binder::compile_call(const Expr &e, Context ctx) {
  for (const auto &a : e.args) {
    if (a->kind == ExprKind::Star) fail("'*' is an argument of count() only");
  }
  if (e.distinct) fail("DISTINCT is for aggregate functions only: " + e.text + "()");
  const int nArg = static_cast<int>(e.args.size());
  if (const void *native = env_.conn.native_function(e.text, nArg)) {
    const auto &def = *static_cast<const BuiltinDef *>(native);
    // A negative maxArgs means there is no upper limit.
    if (nArg < def.minArgs || (def.maxArgs >= 0 && nArg > def.maxArgs)) {
      fail("wrong number of arguments to function " + e.text + "(): " + std::to_string(nArg) +
           " given, it takes " +
           (def.maxArgs < 0 ? "at least " + std::to_string(def.minArgs)
                            : def.minArgs == def.maxArgs ? std::to_string(def.minArgs)
                                                         : std::to_string(def.minArgs) + " to " +
                                                               std::to_string(def.maxArgs)));
    }
    // Runs parallel to the arguments, with null for one that has no COLLATE.
    std::vector<const CollationInfo *> collations;
    for (const auto &a : e.args) {
      std::string name;
      strip_collate(*a, &name);
      const CollationInfo *info = nullptr;
      if (!name.empty()) {
        order_named(name);  // it must exist
        info = env_.catalog.find(name);
        if (!info) {
          // The collation can be bound but has no catalog entry, so the plan owns one carrying
          // just its name. Holding it by unique_ptr keeps the raw pointer valid when the vector
          // grows.
          plan_.extra_collations.push_back(std::make_unique<CollationInfo>(CollationInfo{name, "", ""}));
          info = plan_.extra_collations.back().get();
        }
      }
      collations.push_back(info);
    }
    if (!def.deterministic) plan_.deterministic = false;
    plan_.functions_called.push_back({e.text, nArg});
    std::vector<NodePtr> args = compile_args(e, ctx);
    // Whether the statement must be serialized can depend on the constant arguments. This is asked
    // before args is moved into the call node below.
    if (def.serializes) {
      std::vector<const Slot *> constants;
      for (const NodePtr &a : args) constants.push_back(a->constant());
      if (def.serializes(constants.data(), nArg)) plan_.serialized = true;
    }
    return make_builtin_call(def, std::move(args), std::move(collations));
  }
  std::vector<NodePtr> args = compile_args(e, ctx);
  int site = -1;
  std::string locale;
  // When a default locale applies it is appended as a further argument and the site is bound for
  // two, so this fits a call written with one.
  if (bind_case_mapping_with_default_locale(env_.conn, e.text, nArg, &locale)) {
    args.push_back(make_constant_text(locale));
    site = env_.stmt.add_call_site(e.text, 2);
  } else {
    site = env_.stmt.add_call_site(e.text, nArg);
  }
  if (site < 0) {
    // The registered counts tell an unknown name, which has none, from a known function called
    // with the wrong number of arguments.
    std::vector<int> counts = env_.conn.function_arities(e.text);
    if (counts.empty()) fail("no such function: " + e.text);
    fail("wrong number of arguments to function " + e.text + "(): " + std::to_string(nArg) +
         " given, it takes " + list_counts(counts));
  }
  // What a call may do is what its registration says: one that is not
  // deterministic may change the connection (register a collation), so the
  // statement runs on the main connection alone and is watched for that.
  plan_.functions_called.push_back({e.text, static_cast<int>(args.size())});
  const int flags = env_.conn.function_flags(e.text, nArg);
  // Negative flags are treated as not deterministic.
  const bool deterministic = flags >= 0 && (flags & FLAG_DETERMINISTIC) != 0;
  if (!deterministic) plan_.deterministic = false;
  CollationCatalog *catalog = deterministic ? nullptr : &env_.catalog;
  return make_module_call(env_.stmt, site, std::move(args), catalog, env_.conn);
}

// Subqueries have been evaluated before binding, so each becomes a constant or a membership test.
// Results are found by the address of the expression, so the tree bound must be the very one they
// were recorded for.
NodePtr Binder::compile_subquery(const Expr &e, Context ctx) {
  const SubqueryValue *v = nullptr;
  if (env_.subqueries) {
    auto it = env_.subqueries->find(&e);
    if (it != env_.subqueries->end()) v = &it->second;
  }
  if (!v) fail("subquery not evaluated");
  if (e.kind == ExprKind::Exists) return make_constant_integer(v->table->rows() > 0 ? 1 : 0);
  if (e.kind == ExprKind::Subquery) {
    switch (v->value.type) {
      case ValueType::Null: return make_null();
      case ValueType::Integer: return make_constant_integer(v->value.integer);
      case ValueType::Real: return make_constant_real(v->value.real);
      case ValueType::Text: return make_constant_text(std::string(v->value.text));
    }
  }
  TextOrder order = order_of(*e.args[0]);
  NodePtr x = compile(*e.args[0], ctx);
  if (order.is_bytes()) return make_in_set(e.negated, std::move(x), v->set);
  // Under a collation equal values need not share bytes: each is compared.
  std::vector<NodePtr> list;
  const MaterializedTable &t = *v->table;
  for (size_t r = 0; r < t.rows(); ++r) {
    // Only the first column of each row takes part in IN.
    const Slot &s = t.row(r)[0];
    list.push_back(s.type == ValueType::Null      ? make_null()
                   : s.type == ValueType::Integer ? make_constant_integer(s.integer)
                   : s.type == ValueType::Real    ? make_constant_real(s.real)
                                                  : make_constant_text(std::string(s.text)));
  }
  // Nothing is in an empty list, whatever x is, NULL included: IN gives 0 and NOT IN gives 1. x
  // was compiled above, so errors in it are still reported.
  if (list.empty()) return make_constant_integer(e.negated ? 1 : 0);
  return make_in(e.negated, std::move(order), std::move(x), std::move(list));
}

// Builds the node for one kind and sends its children back through compile() in the same context;
// that is how aggregates deep in a group expression are found.
NodePtr Binder::compile_generic(const Expr &e, Context ctx) {
  switch (e.kind) {
    case ExprKind::Null: return make_null();
    case ExprKind::Integer: return make_constant_integer(e.integer);
    case ExprKind::Real: return make_constant_real(e.real);
    case ExprKind::Text: return make_constant_text(e.text);
    case ExprKind::Column: {
      // Star columns skip the look-up by name, which could fail as ambiguous or find another
      // column of the same name.
      size_t column = star_column(e);
      if (column == SIZE_MAX) column = column_index(e);
      plan_.used_columns[column] = true;
      return make_column(column);
    }
    case ExprKind::Star: fail("'*' is an argument of count() only");
    case ExprKind::Call: return compile_call(e, ctx);
    case ExprKind::Compare: {
      TextOrder order = order_of(*e.args[0], *e.args[1]);
      return make_compare(e.op, std::move(order), compile(*e.args[0], ctx), compile(*e.args[1], ctx));
    }
    case ExprKind::And:
    case ExprKind::Or:
      // C++ leaves open which compile() runs first, so group_values may be numbered in either
      // order. Each node carries the index it was given, so nothing may assume left to right.
      return make_logic(e.kind, compile(*e.args[0], ctx), compile(*e.args[1], ctx));
    case ExprKind::Not: return make_not(compile(*e.args[0], ctx));
    case ExprKind::IsNull: return make_is_null(e.negated, compile(*e.args[0], ctx));
    case ExprKind::Collate:
      order_named(e.text);  // it must exist
      return compile(*e.args[0], ctx);
    case ExprKind::Arith: return make_arith(e.arith, compile(*e.args[0], ctx), compile(*e.args[1], ctx));
    case ExprKind::Concat: return make_concat(compile(*e.args[0], ctx), compile(*e.args[1], ctx));
    case ExprKind::Negate: return make_negate(compile(*e.args[0], ctx));
    case ExprKind::Case: {
      // Counts nodes, not pairs: conditions and results alternate, with ELSE last. CASE WHEN a
      // THEN b ELSE c has three arguments, of which two go into whenThen.
      const size_t pairs = (e.args.size() - (e.has_else ? 1 : 0));
      std::vector<NodePtr> whenThen;
      for (size_t i = 0; i < pairs; ++i) whenThen.push_back(compile(*e.args[i], ctx));
      NodePtr otherwise = e.has_else ? compile(*e.args.back(), ctx) : nullptr;
      return make_case(std::move(whenThen), std::move(otherwise));
    }
    case ExprKind::In:
    case ExprKind::Between: {
      std::vector<const Expr *> operands;
      operands.reserve(e.args.size());
      for (const auto &a : e.args) operands.push_back(a.get());
      TextOrder order = order_of(operands.data(), operands.size());
      if (e.kind == ExprKind::Between) {
        return make_between(e.negated, std::move(order), compile(*e.args[0], ctx),
                            compile(*e.args[1], ctx), compile(*e.args[2], ctx));
      }
      NodePtr x = compile(*e.args[0], ctx);
      return make_in(e.negated, std::move(order), std::move(x), compile_args(e, ctx, 1));
    }
    case ExprKind::Cast: return make_cast(e.text == "INTEGER" ? CastTo::Integer : e.text == "REAL" ? CastTo::Real : CastTo::Text,
                                           compile(*e.args[0], ctx));
    case ExprKind::Subquery:
    case ExprKind::Exists:
    case ExprKind::InSubquery: return compile_subquery(e, ctx);
  }
  fail("unexpected expression");
}

// The order of the steps matters: result columns are expanded first, then the statement is judged
// grouped or not, and the keys are registered before HAVING, the result columns and ORDER BY,
// which look them up.
void Binder::bind(const SelectStatement &s) {
  // The result columns, * expanded.
  size_t stars = 0;
  // A result column without an expression is * or t.*.
  for (const ResultColumn &rc : s.columns) stars += rc.expr ? 0 : 1;
  if (stars > 0 && !columns_) fail("SELECT * needs a source: FROM stdin, lines(), csv() or tsv()");
  if (stars > 0) stars_.reserve(stars * columns_->size());  // never moved: items point into it
  std::vector<const Expr *> items;
  for (const ResultColumn &rc : s.columns) {
    if (rc.expr) {
      items.push_back(rc.expr.get());
      plan_.names.push_back(rc.name);
      continue;
    }
    const ColumnOrigins *origins = env_.origins;
    bool any = false;
    for (size_t i = 0; i < columns_->size(); ++i) {
      // Table names come from the origins, so without them t.* matches nothing and fails below.
      if (!rc.table.empty() && !(origins && ascii_iequal(origins->table[i], rc.table))) continue;
      // Plain * leaves merged columns out, while t.* keeps them.
      if (rc.table.empty() && origins && origins->is_merged(i)) continue;
      any = true;
      Expr &col = stars_.emplace_back();
      col.kind = ExprKind::Column;
      col.text = (*columns_)[i];
      col.integer = static_cast<int64_t>(i);
      items.push_back(&col);
      plan_.names.push_back(col.text);
    }
    if (!any && !rc.table.empty()) fail("no such table: " + rc.table);
  }

  items_ = items;
  resolving_.assign(items.size(), false);
  // HAVING groups the statement even without GROUP BY or an aggregate.
  bool grouped = !s.group_by.empty() || s.having != nullptr;
  for (const Expr *e : items) grouped = grouped || contains_aggregate(*e);
  for (const OrderTerm &t : s.order_by) grouped = grouped || contains_aggregate(*t.expr);
  const bool distinctGroups = !grouped && distinct_as_groups(s);
  plan_.grouped = grouped || distinctGroups;
  const Context ctx = plan_.grouped ? Context::Group : Context::Row;

  if (s.where) plan_.where = compile(*s.where, Context::Row);
  // Each result column becomes a key, with its own COLLATE deciding which values are equal.
  for (size_t i = 0; distinctGroups && i < items.size(); ++i) {
    std::string collation;
    const Expr &e = strip_collate(*items[i], &collation);
    plan_.grouping.keys.push_back(compile(e, Context::Row));
    add_key_text(key_text(e));
    plan_.grouping.key_orders.push_back(owned_order(collation));
  }
  for (const auto &key : s.group_by) {
    std::string collation;
    const Expr *e = &strip_collate(*key, &collation);
    if (e->kind == ExprKind::Integer) {
      if (e->integer < 1 || e->integer > static_cast<int64_t>(items.size())) {
        fail("GROUP BY term out of range - should be between 1 and " + std::to_string(items.size()));
      }
      // A COLLATE written on the number itself, as in GROUP BY 1 COLLATE c, is kept; otherwise the
      // result column's applies.
      e = &strip_collate(*items[static_cast<size_t>(e->integer - 1)], &collation);
    }
    // After the number is resolved, so GROUP BY 1 is refused too when the first result column is
    // count(*).
    if (contains_aggregate(*e)) fail("aggregate functions are not allowed in GROUP BY");
    plan_.grouping.keys.push_back(compile(*e, Context::Row));
    add_key_text(key_text(*e));
    plan_.grouping.key_orders.push_back(owned_order(collation));
  }
  if (s.having) plan_.having = compile(*s.having, Context::Group);

  for (const Expr *e : items) plan_.record.push_back(compile(*e, ctx));
  // Taken before ORDER BY may append to the record: entries from here on serve sorting and are not
  // results.
  plan_.outputs = items.size();
  // When the keys already make the rows distinct, no second pass is asked for.
  plan_.distinct = s.distinct && !distinctGroups;
  if (plan_.distinct) {
    for (const Expr *e : items) {
      std::string collation;
      strip_collate(*e, &collation);
      plan_.distinct_orders.push_back(owned_order(collation));
    }
  }

  for (const OrderTerm &t : s.order_by) {
    std::string collation;
    const Expr &e = strip_collate(*t.expr, &collation);
    // ORDER BY 2 and ORDER BY alias name result columns; so does the very
    // expression of one.
    size_t column = output_column(e);
    if (e.kind == ExprKind::Integer && column == SIZE_MAX) {
      fail("ORDER BY term out of range - should be between 1 and " + std::to_string(items.size()));
    }
    if (column == SIZE_MAX) {
      // For SELECT a, b ORDER BY c, the record grows to three entries while outputs stays 2, and
      // the sort uses entry 2.
      plan_.record.push_back(compile(e, ctx));
      column = plan_.record.size() - 1;
    } else if (collation.empty()) {
      strip_collate(*items[column], &collation);  // the column's own COLLATE
    }
    plan_.sort_orders.push_back(owned_order(collation));
    // The raw pointer stays valid while sort_orders grows, since each order is held by its own
    // unique_ptr.
    plan_.order_by.push_back({column, plan_.sort_orders.back().get(), t.descending});
  }
  plan_.limit = s.limit;
  plan_.offset = s.offset;
}

}  // namespace

// Binds into out->holder rather than the statement's plan, so the columns used and collations
// named by ON collect there. On failure *out may be partly filled.
bool bind_join_condition(const Expr &on, BindEnv &env, const std::vector<std::string> &columns, size_t right_from,
                         JoinCondition *out, std::string *error) {
  try {
    Binder binder(env, out->holder, &columns);
    binder.bind_join(on, right_from, out);
    return true;
  } catch (const BindError &e) {
    *error = e.message;
    return false;
  }
}

// The source is moved into the plan first because the binder reads its columns from there. It
// stays in the plan when binding fails.
bool bind(const SelectStatement &s, BindEnv &env, std::unique_ptr<Source> source, Plan *plan,
          std::string *error) {
  plan->source = std::move(source);
  try {
    Binder binder(env, *plan);
    binder.bind(s);
    return true;
  } catch (const BindError &e) {
    *error = e.message;
    return false;
  }
}

}  // namespace tabulon::sql
