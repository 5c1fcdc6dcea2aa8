/*
 * Sorts the first column of a table into hash sets by value type, then answers IN and NOT IN by
 * one lookup per evaluated operand. Building and lookup put a REAL through the same integral test,
 * so equal numbers meet in the same set. The finished set is held through a pointer to const, and
 * evaluation only reads it.
 */
#include "sql/plan/subquery_values.h"

namespace tabulon::sql {
namespace {

// v as the integer it equals, when it is integral and within the range.
bool integral(double v, int64_t *out) {
  // Written as a negation so that NaN, which fails both comparisons, is refused too. The upper
  // bound is exclusive because 2^63 does not fit in int64_t and casting it would be undefined.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
  const auto i = static_cast<int64_t>(v);
  if (static_cast<double>(i) != v) return false;
  *out = i;
  return true;
}

}  // namespace

std::shared_ptr<const ValueSet> make_value_set(std::shared_ptr<const MaterializedTable> table) {
  auto set = std::make_shared<ValueSet>();
  set->table = std::move(table);
  const MaterializedTable &t = *set->table;
  for (size_t r = 0; r < t.rows(); ++r) {
    const Slot &v = t.row(r)[0];
    switch (v.type) {
      case ValueType::Null: set->has_null = true; break;
      case ValueType::Integer: set->integers.insert(v.integer); break;
      case ValueType::Real: {
        int64_t i;
        // 2.0 is stored as the integer 2 and -0.0 as 0, while 2.5 goes to the reals.
        if (integral(v.real, &i)) {
          set->integers.insert(i);
        } else {
          set->reals.insert(v.real);
        }
        break;
      }
      case ValueType::Text: set->texts.insert(v.text); break;
    }
  }
  return set;
}

namespace {

class InSet : public Node {
 public:
  InSet(bool negated, NodePtr operand, std::shared_ptr<const ValueSet> set)
      : negated_(negated), operand_(std::move(operand)), set_(std::move(set)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot x;
    if (!operand_->eval(ctx, x)) return false;
    // Tested before the operand's type, so NULL IN an empty set gives 0 and NOT IN gives 1, not
    // NULL.
    if (set_->empty()) {
      out = Slot::of_integer(negated_ ? 1 : 0);
      return true;
    }
    bool found = false;
    switch (x.type) {
      case ValueType::Null: out = Slot::null(); return true;
      case ValueType::Integer: found = set_->integers.count(x.integer) != 0; break;
      case ValueType::Real: {
        int64_t i;
        found = integral(x.real, &i) ? set_->integers.count(i) != 0 : set_->reals.count(x.real) != 0;
        break;
      }
      case ValueType::Text: found = set_->texts.count(x.text) != 0; break;
    }
    out = in_answer(found, set_->has_null, negated_);
    return true;
  }

 private:
  bool negated_;
  NodePtr operand_;
  std::shared_ptr<const ValueSet> set_;
};

}  // namespace

NodePtr make_in_set(bool negated, NodePtr operand, std::shared_ptr<const ValueSet> set) {
  return std::make_unique<InSet>(negated, std::move(operand), std::move(set));
}

}  // namespace tabulon::sql
