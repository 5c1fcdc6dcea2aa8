/*
 * Folds rows into running states, one per group and aggregate, and reads the finished values out
 * of them. The specs are fixed at construction, and a spec's position is also the index of its
 * state within each group. add_group must run before update or result names that group, since
 * neither checks the index. update evaluates an argument, drops NULLs and DISTINCT repeats, then
 * folds what is left by kind.
 */
#include "aggregate.h"

namespace tabulon::sql {

struct Aggregates::State {
  int64_t count = 0;
  int64_t sum = 0;
  bool has = false;            // min/max/sum/group_concat saw a value
  ValueType type = ValueType::Null;  // min/max: the best value's type
  int64_t integer = 0;
  std::string text;            // min/max: the best text; group_concat: the list
  std::unique_ptr<KeyTable> seen;  // DISTINCT: the values counted so far
};

// Names match exactly, so they must arrive in lower case. *kind is left alone when the answer is
// false.
bool find_aggregate(const std::string &name, size_t nArg, bool star, AggKind *kind) {
  if (name == "count") {
    if (nArg != 1) return false;
    *kind = star ? AggKind::CountStar : AggKind::Count;
    return true;
  }
  if (star) return false;
  if (name == "min" || name == "max" || name == "sum") {
    if (nArg != 1) return false;
    *kind = name == "min" ? AggKind::Min : name == "max" ? AggKind::Max : AggKind::Sum;
    return true;
  }
  if (name == "group_concat" && (nArg == 1 || nArg == 2)) {
    *kind = AggKind::GroupConcat;
    return true;
  }
  return false;
}

Aggregates::Aggregates(std::vector<AggregateSpec> specs) : specs_(std::move(specs)) {}
Aggregates::~Aggregates() = default;

void Aggregates::add_group() { states_.emplace_back(new State[specs_.size()]); }

Aggregates::State &Aggregates::state(size_t group, size_t i) { return states_[group][i]; }

bool Aggregates::update(size_t group, EvalContext &ctx) {
  for (size_t i = 0; i < specs_.size(); ++i) {
    AggregateSpec &spec = specs_[i];
    State &st = state(group, i);
    // Must come before the evaluation below: count(*) has no argument to evaluate, and it counts
    // rows whatever they hold.
    if (spec.kind == AggKind::CountStar) {
      ++st.count;
      continue;
    }
    Slot v;
    // On failure the aggregates before i have already taken in the row, so the same row cannot be
    // folded again.
    if (!spec.arg->eval(ctx, v)) return false;
    if (v.is_null()) continue;
    if (spec.distinct) {
      // Made on the first value that needs it, under the argument's collation: sum(DISTINCT x)
      // over 2, 2, 3 gives 5.
      if (!st.seen) st.seen = std::make_unique<KeyTable>(std::vector<TextOrder *>{&spec.order});
      size_t g;
      bool inserted;
      if (!st.seen->find_or_insert(&v, &g, &inserted, &ctx.error)) return false;
      if (!inserted) continue;
    }
    switch (spec.kind) {
      case AggKind::CountStar:
      case AggKind::Count:
        ++st.count;
        break;
      case AggKind::Sum: {
        int64_t x;
        if (v.type == ValueType::Integer) {
          x = v.integer;
        } else if (!parse_integer(v.text, &x)) {
          ctx.error = "sum(): '" + std::string(v.text.substr(0, 40)) + "' is not an integer";
          return false;
        }
        // The running total must fit at every row: INT64_MAX, 1, -1 fails at the 1, though the
        // whole sum would fit.
        if (__builtin_add_overflow(st.sum, x, &st.sum)) {
          ctx.error = "integer overflow in sum()";
          return false;
        }
        st.has = true;
        break;
      }
      case AggKind::Min:
      case AggKind::Max: {
        if (st.has) {
          // compare_slots uses the callback as last resolved, so a collation loaded again between
          // rows must be picked up first.
          if (!spec.order.refresh(&ctx.error)) return false;
          Slot best;
          best.type = st.type;
          best.integer = st.integer;
          best.text = st.text;
          const int c = compare_slots(v, best, spec.order);
          // Ties keep the earlier value, as a group keeps its first row's text.
          if (spec.kind == AggKind::Min ? c >= 0 : c <= 0) break;
        }
        st.has = true;
        st.type = v.type;
        st.integer = v.integer;
        st.text.assign(v.text.data(), v.text.size());
        break;
      }
      case AggKind::GroupConcat: {
        // Tests has and not an empty text: '' then 'b' must give ',b'. A separator expression is
        // evaluated on the row whose value it precedes.
        if (st.has) {
          if (spec.separator) {
            Slot sep;
            if (!spec.separator->eval(ctx, sep)) return false;
            append_text(st.text, sep);
          } else {
            st.text += ',';
          }
        }
        st.has = true;
        append_text(st.text, v);
        break;
      }
    }
  }
  return true;
}

// A group that saw no value yields 0 for the counts and NULL for the other kinds.
Slot Aggregates::result(size_t group, size_t i) {
  State &st = state(group, i);
  switch (specs_[i].kind) {
    case AggKind::CountStar:
    case AggKind::Count:
      return Slot::of_integer(st.count);
    case AggKind::Sum:
      return st.has ? Slot::of_integer(st.sum) : Slot::null();
    case AggKind::Min:
    case AggKind::Max:
      if (!st.has) return Slot::null();
      if (st.type == ValueType::Integer) return Slot::of_integer(st.integer);
      return Slot::of_string(st.text);
    case AggKind::GroupConcat:
      return st.has ? Slot::of_string(st.text) : Slot::null();
  }
  return Slot::null();
}

}  // namespace tabulon::sql
