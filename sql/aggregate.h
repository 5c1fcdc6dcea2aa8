// The aggregate functions: count(*), count(x), min, max, sum, group_concat,
// each also with DISTINCT. min, max and DISTINCT follow the COLLATE on their
// argument. A group's state holds what it needs and nothing per row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expr.h"
#include "key_table.h"
#include "text_order.h"

namespace tabulon::sql {

enum class AggKind { CountStar, Count, Min, Max, Sum, GroupConcat };

// The aggregate of name with nArg arguments (count(*) counts as one), or
// false when it is no aggregate.
bool find_aggregate(const std::string &name, size_t nArg, bool star, AggKind *kind);

struct AggregateSpec {
  AggKind kind = AggKind::CountStar;
  std::string name;  // for messages
  bool distinct = false;
  NodePtr arg;        // null for count(*)
  NodePtr separator;  // group_concat's second argument, or null
  TextOrder order;    // the argument's COLLATE
};

// The states of every group for every aggregate of a statement.
class Aggregates {
 public:
  explicit Aggregates(std::vector<AggregateSpec> specs);
  ~Aggregates();
  size_t count() const { return specs_.size(); }
  // Room for one more group.
  void add_group();
  // Folds the current row (ctx.row) into group g.
  bool update(size_t group, EvalContext &ctx);
  // The value of aggregate i for group g; valid until the next call.
  Slot result(size_t group, size_t i);

 private:
  struct State;
  State &state(size_t group, size_t i);

  std::vector<AggregateSpec> specs_;
  std::vector<std::unique_ptr<State[]>> states_;  // per group, one per aggregate
};

}  // namespace tabulon::sql
