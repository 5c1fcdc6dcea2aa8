// Compiled expressions: a tree of small nodes, built once per statement by
// the binder and evaluated per row. Every node owns the storage of what it
// answers (a function's result, a concatenation), reused from row to row,
// so evaluating allocates nothing for values that are only read; a row's
// texts reach functions in place, and constant arguments are engine values
// made once, so the module's per-call-site caches stay warm.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/parse/ast.h"
#include "sql/function/builtin.h"
#include "engine/connection.h"
#include "sql/common/slot.h"
#include "sql/collation/text_order.h"

namespace tabulon::sql {

class CollationCatalog;

struct EvalContext {
  const Slot *row = nullptr;  // the values that column references read
  std::string error;          // what failed, when eval answers false
};

class Node {
 public:
  virtual ~Node() = default;
  // Evaluates into out, which may view this node's storage or the row's
  // until the next evaluation; false with ctx.error set on failure.
  virtual bool eval(EvalContext &ctx, Slot &out) = 0;
  // A literal: the same value on every row.
  virtual const Slot *constant() const { return nullptr; }
  // A column reference: true with *index set, so that a caller may read the
  // row itself.
  virtual bool column(size_t *index) const {
    (void)index;
    return false;
  }
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make_constant_integer(int64_t v);
NodePtr make_constant_real(double v);
NodePtr make_constant_text(std::string bytes);
NodePtr make_null();
NodePtr make_column(size_t index);
NodePtr make_compare(CompareOp op, TextOrder order, NodePtr left, NodePtr right);
NodePtr make_logic(ExprKind kind, NodePtr left, NodePtr right);  // And, Or
NodePtr make_not(NodePtr operand);
NodePtr make_is_null(bool negated, NodePtr operand);
NodePtr make_arith(ArithOp op, NodePtr left, NodePtr right);
NodePtr make_negate(NodePtr operand);
NodePtr make_concat(NodePtr left, NodePtr right);
NodePtr make_case(std::vector<NodePtr> whenThen, NodePtr otherwise);  // otherwise may be null
NodePtr make_in(bool negated, TextOrder order, NodePtr operand, std::vector<NodePtr> list);
NodePtr make_between(bool negated, TextOrder order, NodePtr operand, NodePtr low, NodePtr high);
enum class CastTo { Integer, Real, Text };
NodePtr make_cast(CastTo to, NodePtr operand);

// A call of a module's function through call site `site` of stmt. When
// catalog is non-null (a call that may change the connection), a successful
// call that registered a collation on conn, as icu_load_collation(LOCALE,
// NAME[, STRENGTH]) does, is recorded there.
NodePtr make_module_call(Statement &stmt, int site, std::vector<NodePtr> args,
                         CollationCatalog *catalog, const Connection &conn);
// A call of one of the shell's own functions; collations[i] is the COLLATE
// on argument i (null when none), kept by the caller for the statement.
NodePtr make_builtin_call(const BuiltinDef &def, std::vector<NodePtr> args,
                          std::vector<const CollationInfo *> collations);

}  // namespace tabulon::sql
