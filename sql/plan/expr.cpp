/*
 * Evaluates a statement's expressions row by row, as a tree of nodes in which each parent owns its
 * operands. The make_ functions at the end build the nodes, and eval then runs from the root down:
 * a node evaluates its operands into slots, combines them and writes its own slot. A false return
 * means that the message is in ctx.error and the output slot is not to be read; parents pass it
 * straight up. SQL's NULL is an ordinary result, not a failure. Several nodes keep buffers and
 * results between rows, so two threads must not evaluate the same tree at once.
 */
#include "sql/plan/expr.h"

#include <charconv>
#include <cmath>

#include "sql/collation/collation_catalog.h"

namespace tabulon::sql {
namespace {

// A text for a message: at most 40 bytes, quoted.
std::string quoted(std::string_view text) {
  // Counts bytes, not characters. A cut that would land inside a UTF-8 character moves back to
  // that character's first byte: with a three-byte character at offsets 39 to 41, text[40] is a
  // continuation byte, so n becomes 39 and the whole character is dropped.
  if (text.size() > 40) {
    size_t n = 40;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return "'" + std::string(text.substr(0, n)) + "...'";
  }
  return "'" + std::string(text) + "'";
}

// Returns false so that an eval can set the message and leave in one statement, `return
// fail(...)`.
bool fail(EvalContext &ctx, std::string message) {
  ctx.error = std::move(message);
  return false;
}

// A value fixed when the tree is built. A text is kept in bytes_, and the slot is made from that
// member rather than from the constructor's parameter, whose contents have been moved away by
// then.
class Constant : public Node {
 public:
  explicit Constant(Slot v) : value_(v) {}
  explicit Constant(std::string bytes) : bytes_(std::move(bytes)) { value_ = Slot::of_string(bytes_); }
  bool eval(EvalContext &, Slot &out) override {
    out = value_;
    return true;
  }
  // A non-null answer lets the call nodes below convert the argument once, in their constructors,
  // instead of on each row.
  const Slot *constant() const override { return &value_; }

 private:
  std::string bytes_;
  Slot value_;
};

// Reads one column of the current row. The index is not checked here, so ctx.row must hold more
// than index_ slots. column() gives the index away so that a parent can read the row itself and
// save a virtual call.
class Column : public Node {
 public:
  explicit Column(size_t index) : index_(index) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    out = ctx.row[index_];
    return true;
  }
  bool column(size_t *index) const override {
    *index = index_;
    return true;
  }

 private:
  size_t index_;
};

// Compares two operands under one text order, giving 1, 0 or NULL. Both sides are evaluated before
// NULL is looked for, so an error on the right is reported even when the left is NULL.
class Compare : public Node {
 public:
  Compare(CompareOp op, TextOrder order, NodePtr l, NodePtr r)
      : op_(op), order_(std::move(order)), left_(std::move(l)), right_(std::move(r)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot a, b;
    if (!left_->eval(ctx, a) || !right_->eval(ctx, b)) return false;
    if (a.is_null() || b.is_null()) {
      out = Slot::null();
      return true;
    }
    // Refreshed on each evaluation, after the operands have run, because a module call among them
    // can register a collation. A failure here fails the row.
    if (!order_.refresh(&ctx.error)) return false;
    const int c = compare_slots(a, b, order_);
    bool v = false;
    switch (op_) {
      case CompareOp::Eq: v = c == 0; break;
      case CompareOp::Ne: v = c != 0; break;
      case CompareOp::Lt: v = c < 0; break;
      case CompareOp::Le: v = c <= 0; break;
      case CompareOp::Gt: v = c > 0; break;
      case CompareOp::Ge: v = c >= 0; break;
    }
    out = Slot::of_integer(v ? 1 : 0);
    return true;
  }

 private:
  CompareOp op_;
  TextOrder order_;
  NodePtr left_, right_;
};

// Three-valued AND and OR; the right side is skipped once the left decides.
class Logic : public Node {
 public:
  // decisive_ is the truth value that settles the result alone: 0 for AND, 1 for OR. One eval then
  // serves both operators.
  Logic(bool isAnd, NodePtr l, NodePtr r) : decisive_(isAnd ? 0 : 1), left_(std::move(l)), right_(std::move(r)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot d;
    if (!left_->eval(ctx, d)) return false;
    const int l = truth(d);
    // An error on the right cannot surface once the left has decided: 0 AND 1/0 is 0, while 1/0
    // AND 0 fails.
    if (l == decisive_) {
      out = Slot::of_integer(decisive_);
      return true;
    }
    if (!right_->eval(ctx, d)) return false;
    const int r = truth(d);
    // Tested before NULL, since a decisive right side wins over an unknown left: NULL AND 0 is 0,
    // but NULL AND 1 is NULL. When neither side is decisive or NULL, the answer is the other
    // value, 1 - decisive_: 1 for AND, 0 for OR.
    if (r == decisive_) {
      out = Slot::of_integer(decisive_);
    } else if (l < 0 || r < 0) {
      out = Slot::null();
    } else {
      out = Slot::of_integer(1 - decisive_);
    }
    return true;
  }

 private:
  int decisive_;
  NodePtr left_, right_;
};

// truth() is negative for NULL, so NOT NULL stays NULL instead of turning into 1.
class Not : public Node {
 public:
  explicit Not(NodePtr operand) : operand_(std::move(operand)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot d;
    if (!operand_->eval(ctx, d)) return false;
    const int t = truth(d);
    out = t < 0 ? Slot::null() : Slot::of_integer(t == 0 ? 1 : 0);
    return true;
  }

 private:
  NodePtr operand_;
};

// Its answer is 1 or 0, not NULL. The != works as an exclusive or: for NULL IS NOT NULL both sides
// are true, which gives 0.
class IsNull : public Node {
 public:
  IsNull(bool negated, NodePtr operand) : negated_(negated), operand_(std::move(operand)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot d;
    if (!operand_->eval(ctx, d)) return false;
    out = Slot::of_integer(d.is_null() != negated_ ? 1 : 0);
    return true;
  }

 private:
  bool negated_;
  NodePtr operand_;
};

// An operand of arithmetic as a number: a text must hold one, an integer
// (by the rules integers always had) or a REAL ('1.50').
bool as_number(EvalContext &ctx, const Slot &s, const char *op, Slot *out) {
  // Callers must have dealt with NULL already, as whatever is not a number is read as a text from
  // here on.
  if (is_number(s.type)) {
    *out = s;
    return true;
  }
  bool outOfRange;
  // outOfRange is read only after a failed parse, where it picks the message: not a number at all,
  // or a number too large for its kind.
  if (parse_number(s.text, out, &outOfRange)) return true;
  return fail(ctx, std::string("'") + op + "': " + quoted(s.text) +
                       (!outOfRange                     ? " is not a number"
                        : integer_out_of_range(s.text) ? " is out of the integer range"
                                                       : " is out of the REAL range"));
}

// A REAL result must be finite: JSON and the printed forms have no inf or nan.
bool real_result(EvalContext &ctx, double r, const char *op, Slot &out) {
  // Catches nan as well as the infinities: 1e308 * 10 is inf in a double and is reported as an
  // overflow.
  if (!std::isfinite(r)) return fail(ctx, std::string("REAL overflow in '") + op + "'");
  out = Slot::of_real(r);
  return true;
}

// Arithmetic on integers, or on doubles as soon as one operand is a REAL: 1 + '1.50' is 2.5. An
// integer result that does not fit is an error; it does not turn into a REAL.
class Arith : public Node {
 public:
  Arith(ArithOp op, NodePtr l, NodePtr r) : op_(op), left_(std::move(l)), right_(std::move(r)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot a, b;
    if (!left_->eval(ctx, a) || !right_->eval(ctx, b)) return false;
    // Comes before the conversion to numbers and the zero test, so NULL + 'abc' and NULL / 0 are
    // NULL, not errors.
    if (a.is_null() || b.is_null()) {
      out = Slot::null();
      return true;
    }
    const char *sym = arith_symbol(op_);
    Slot nx, ny;
    if (!as_number(ctx, a, sym, &nx) || !as_number(ctx, b, sym, &ny)) return false;
    if (nx.type == ValueType::Real || ny.type == ValueType::Real) return real_arith(ctx, nx, ny, sym, out);
    const int64_t x = nx.integer, y = ny.integer;
    int64_t r = 0;
    bool overflow = false;
    switch (op_) {
      case ArithOp::Add: overflow = __builtin_add_overflow(x, y, &r); break;
      case ArithOp::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
      case ArithOp::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
      case ArithOp::Div:
      case ArithOp::Mod:
        if (y == 0) return fail(ctx, std::string("division by zero in '") + sym + "'");
        // The quotient would be 2^63, one more than int64_t holds, and the C++ operators are
        // undefined for this pair, so neither / nor % may run. Division reports an overflow; the
        // remainder is truly 0 and is returned.
        if (x == INT64_MIN && y == -1) {
          if (op_ == ArithOp::Div) overflow = true;
          r = 0;
        } else {
          // C++ rounds the quotient toward zero and gives the remainder the dividend's sign: -7 /
          // 2 is -3 and -7 % 2 is -1.
          r = op_ == ArithOp::Div ? x / y : x % y;
        }
        break;
    }
    if (overflow) return fail(ctx, std::string("integer overflow in '") + sym + "'");
    out = Slot::of_integer(r);
    return true;
  }

 private:
  bool real_arith(EvalContext &ctx, const Slot &a, const Slot &b, const char *sym, Slot &out) const {
    // An integer operand becomes a double here, so one beyond 2^53 in magnitude may lose its low
    // digits.
    const double x = real_of(a), y = real_of(b);
    double r = 0;
    switch (op_) {
      case ArithOp::Add: r = x + y; break;
      case ArithOp::Sub: r = x - y; break;
      case ArithOp::Mul: r = x * y; break;
      case ArithOp::Div:
      case ArithOp::Mod:
        // Without this test x / 0 would give inf or nan and be reported as an overflow. It matches
        // -0.0 too.
        if (y == 0) return fail(ctx, std::string("division by zero in '") + sym + "'");
        // fmod keeps the dividend's sign, as % does for integers: fmod(-7.5, 2) is -1.5.
        r = op_ == ArithOp::Div ? x / y : std::fmod(x, y);
        break;
    }
    return real_result(ctx, r, sym, out);
  }

  ArithOp op_;
  NodePtr left_, right_;
};

// Unary minus. It takes a text that holds a number, as the other arithmetic does, so -'5' is -5.
class Negate : public Node {
 public:
  explicit Negate(NodePtr operand) : operand_(std::move(operand)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot a;
    if (!operand_->eval(ctx, a)) return false;
    if (a.is_null()) {
      out = a;
      return true;
    }
    Slot n;
    if (!as_number(ctx, a, "-", &n)) return false;
    if (n.type == ValueType::Real) {
      out = Slot::of_real(-n.real);
      return true;
    }
    const int64_t x = n.integer;
    // The smallest integer has no positive counterpart in int64_t, and negating it would be
    // undefined in C++.
    if (x == INT64_MIN) return fail(ctx, "integer overflow in '-'");
    out = Slot::of_integer(-x);
    return true;
  }

 private:
  NodePtr operand_;
};

// Joins the text forms of both operands; a NULL on either side makes the result NULL.
class Concat : public Node {
 public:
  Concat(NodePtr l, NodePtr r) : left_(std::move(l)), right_(std::move(r)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot a, b;
    if (!left_->eval(ctx, a) || !right_->eval(ctx, b)) return false;
    if (a.is_null() || b.is_null()) {
      out = Slot::null();
      return true;
    }
    // The buffer belongs to the node, not to eval, because the slot handed out may refer to it.
    // Treat a text result as good only until this node's next evaluation.
    buffer_.clear();
    append_text(buffer_, a);
    append_text(buffer_, b);
    out = Slot::of_string(buffer_);
    return true;
  }

 private:
  NodePtr left_, right_;
  std::string buffer_;
};

// whenThen_ alternates conditions at even positions with their results at odd ones. Branches not
// taken are not evaluated, so CASE WHEN x = 0 THEN 0 ELSE 1 / x END does not fail for x = 0.
class Case : public Node {
 public:
  Case(std::vector<NodePtr> whenThen, NodePtr otherwise)
      : whenThen_(std::move(whenThen)), otherwise_(std::move(otherwise)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    for (size_t i = 0; i + 1 < whenThen_.size(); i += 2) {
      Slot c;
      if (!whenThen_[i]->eval(ctx, c)) return false;
      // A condition that is NULL counts as not met, like one that is 0, and the search goes on.
      if (truth(c) == 1) return whenThen_[i + 1]->eval(ctx, out);
    }
    // otherwise_ is null when there is no ELSE, and the result is then NULL.
    if (otherwise_) return otherwise_->eval(ctx, out);
    out = Slot::null();
    return true;
  }

 private:
  std::vector<NodePtr> whenThen_;
  NodePtr otherwise_;
};

// x IN (a, b, ...): 1 on a match; else NULL when x or an element is NULL.
class In : public Node {
 public:
  In(bool negated, TextOrder order, NodePtr operand, std::vector<NodePtr> list)
      : negated_(negated), order_(std::move(order)), operand_(std::move(operand)), list_(std::move(list)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot x;
    if (!operand_->eval(ctx, x)) return false;
    if (!order_.refresh(&ctx.error)) return false;
    bool sawNull = x.is_null();
    bool found = false;
    // A NULL operand skips the list altogether, and a match ends the loop, so later elements are
    // not evaluated and their errors do not show. For 2 IN (1, NULL, 2) sawNull is set first and
    // found after it; for 3 IN (1, NULL) only sawNull is set.
    for (size_t i = 0; i < list_.size() && !found && !x.is_null(); ++i) {
      Slot e;
      if (!list_[i]->eval(ctx, e)) return false;
      if (e.is_null()) {
        sawNull = true;
      } else if (compare_slots(x, e, order_) == 0) {
        found = true;
      }
    }
    out = in_answer(found, sawNull, negated_);
    return true;
  }

 private:
  bool negated_;
  TextOrder order_;
  NodePtr operand_;
  std::vector<NodePtr> list_;
};

// Evaluates x once and compares it with both bounds. All three operands are evaluated first, so an
// error in the upper bound shows even when the lower one already settles the answer.
class Between : public Node {
 public:
  Between(bool negated, TextOrder order, NodePtr x, NodePtr lo, NodePtr hi)
      : negated_(negated), order_(std::move(order)), x_(std::move(x)), lo_(std::move(lo)), hi_(std::move(hi)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot x, lo, hi;
    if (!x_->eval(ctx, x) || !lo_->eval(ctx, lo) || !hi_->eval(ctx, hi)) return false;
    if (!order_.refresh(&ctx.error)) return false;
    // As x >= lo AND x <= hi, with three-valued logic.
    const int a = x.is_null() || lo.is_null() ? -1 : compare_slots(x, lo, order_) >= 0;
    const int b = x.is_null() || hi.is_null() ? -1 : compare_slots(x, hi, order_) <= 0;
    int v;
    // Each half is 1, 0 or -1 for unknown, and a 0 outweighs an unknown. 5 BETWEEN 7 AND NULL has
    // a = 0 and is 0; 5 BETWEEN 1 AND NULL has a = 1 and b = -1 and is NULL.
    if (a == 0 || b == 0) {
      v = 0;
    } else if (a < 0 || b < 0) {
      out = Slot::null();
      return true;
    } else {
      v = 1;
    }
    // NOT flips a known answer only, as the NULL case has returned above: 5 NOT BETWEEN 7 AND NULL
    // is 1.
    out = Slot::of_integer(v != 0 ? !negated_ : negated_);
    return true;
  }

 private:
  bool negated_;
  TextOrder order_;
  NodePtr x_, lo_, hi_;
};

// Converts to a REAL, an integer or, for the remaining target, a text. NULL stays NULL, and a
// value already of the target type passes through unchanged.
class Cast : public Node {
 public:
  Cast(CastTo to, NodePtr operand) : to_(to), operand_(std::move(operand)) {}
  bool eval(EvalContext &ctx, Slot &out) override {
    Slot a;
    if (!operand_->eval(ctx, a)) return false;
    if (a.is_null()) {
      out = a;
      return true;
    }
    if (to_ == CastTo::Real) {
      if (a.type == ValueType::Real) {
        out = a;
        return true;
      }
      if (a.type == ValueType::Integer) {
        out = Slot::of_real(static_cast<double>(a.integer));
        return true;
      }
      double v;
      // A failure has one meaning here, out of range, unlike in as_number, which also reports a
      // text that is not a number.
      if (!leading_real(a.text, &v)) return fail(ctx, "CAST: " + quoted(a.text) + " is out of the REAL range");
      out = Slot::of_real(v);
      return true;
    }
    if (to_ == CastTo::Integer) {
      if (a.type == ValueType::Integer) {
        out = a;
        return true;
      }
      if (a.type == ValueType::Real) {
        // Toward zero; beyond the integers' range is an error, not a clamp.
        if (!(a.real > -9223372036854775809.0 && a.real < 9223372036854775808.0)) {
          std::string digits;
          append_text(digits, a);
          return fail(ctx, "CAST: " + digits + " is out of the integer range");
        }
        // The fraction is dropped: 2.9 gives 2 and -2.9 gives -2. C++ leaves the conversion
        // undefined for a double that does not fit, so the range test has to come first.
        out = Slot::of_integer(static_cast<int64_t>(a.real));
        return true;
      }
      int64_t v;
      if (!leading_integer(a.text, &v)) {
        return fail(ctx, "CAST: " + quoted(a.text) + " is out of the integer range");
      }
      out = Slot::of_integer(v);
      return true;
    }
    if (a.type == ValueType::Text) {
      out = a;
      return true;
    }
    buffer_.clear();
    append_text(buffer_, a);
    out = Slot::of_string(buffer_);
    return true;
  }

 private:
  CastTo to_;
  NodePtr operand_;
  std::string buffer_;
};

// Calls a function of the module through the statement's call site. Constant arguments are
// converted in the constructor and the varying ones before each call. With a catalog, it also
// notes collations that the call registers.
class ModuleCall : public Node {
 public:
  ModuleCall(Statement &stmt, int site, std::vector<NodePtr> args, CollationCatalog *catalog,
             const Connection &conn)
      : site_(stmt.site_handle(site)), args_(std::move(args)), catalog_(catalog), conn_(conn) {
    values_.resize(args_.size());
    slots_.resize(args_.size());
    realTexts_.resize(args_.size());
    for (size_t i = 0; i < args_.size(); ++i) {
      if (const Slot *c = args_[i]->constant()) {
        // Made once: the engine value the call site sees on every row.
        values_[i] = c->type == ValueType::Text ? Value::text(c->text) : to_value(*c);
        slots_[i] = *c;
        stmt.set_constant_argument(site, static_cast<int>(i));
      } else {
        Varying v{i, 0, false};
        // True for a plain column, whose index is stored in v.column; eval then reads the row
        // without going through the argument's node.
        v.direct = args_[i]->column(&v.column);
        varying_.push_back(v);
      }
    }
  }
  bool eval(EvalContext &ctx, Slot &out) override {
    for (const Varying &v : varying_) {
      const Slot *s = &slots_[v.arg];
      if (v.direct) {
        s = &ctx.row[v.column];
        // record() reads the arguments from slots_, so a column read directly must be copied
        // there, but only when there is a catalog to record in.
        if (catalog_) slots_[v.arg] = *s;
      } else if (!args_[v.arg]->eval(ctx, slots_[v.arg])) {
        return false;
      }
      assign_value(values_[v.arg], *s, realTexts_[v.arg]);
    }
    // Read after the arguments have been evaluated, so a registration made by a call nested in
    // them is not credited to this one.
    const uint64_t generation = catalog_ ? conn_.collation_generation() : 0;
    Statement::call_into(site_, values_.data(), values_.size(), &result_);
    switch (result_.kind) {
      case ResultKind::Null: out = Slot::null(); break;
      case ResultKind::Integer: out = Slot::of_integer(result_.integer); break;
      case ResultKind::Text: out = Slot::of_string(result_.text); break;
      case ResultKind::Error: return fail(ctx, result_.error);
      case ResultKind::NoMem: return fail(ctx, result_.error.empty() ? "out of memory" : result_.error);
    }
    // A failed call has returned above and is not recorded.
    if (catalog_ && conn_.collation_generation() != generation) record();
    return true;
  }

 private:
  // The call registered a collation: when it is the one its second argument
  // names, the call is taken as icu_load_collation(locale, name[, strength]).
  // The catalog checks, once the statement has run, that the registration
  // it describes is still the connection's (CollationCatalog::settle).
  void record() {
    // slots_ holds this row's arguments here, constants included, because eval fills in the direct
    // columns too when there is a catalog.
    if (slots_.size() < 2 || slots_.size() > 3 || slots_[0].is_null() || slots_[1].is_null()) return;
    std::string strength;
    if (slots_.size() > 2) append_text(strength, slots_[2]);
    std::string locale, name;
    append_text(locale, slots_[0]);
    append_text(name, slots_[1]);
    // The generation may have moved for some other name, in which case the second argument need
    // not name a collation at all.
    if (!conn_.has_collation(name)) return;
    catalog_->record(name, locale, strength);
  }

  // A raw pointer obtained from the statement; the node does not own it.
  CallSite *site_;  // resolved once: each row's call goes straight to it
  std::vector<NodePtr> args_;
  CollationCatalog *catalog_;
  const Connection &conn_;
  // The arguments that are not constants; a column's is read from the row
  // directly.
  struct Varying {
    size_t arg;
    // Meaningful only when direct is true.
    size_t column;
    bool direct;
  };
  std::vector<Varying> varying_;
  std::vector<Value> values_;
  // Without a catalog, the entry of a directly read column is never filled, so do not read it
  // then.
  std::vector<Slot> slots_;
  std::vector<std::string> realTexts_;  // per argument: a REAL's text, which values_ views
  CallResult result_;
};

// Calls one of the shell's own functions through def_.fn, with the arguments in values_ and the
// answer in result_. Both are reused from row to row, as is the function's state.
class BuiltinCallNode : public Node {
  struct RealText {
    char chars[kRealChars];
  };

 public:
  BuiltinCallNode(const BuiltinDef &def, std::vector<NodePtr> args,
                  std::vector<const CollationInfo *> collations)
      : def_(def), args_(std::move(args)) {
    values_.resize(args_.size());
    // Sized in full before the first set() and not resized later: a REAL argument's text is a view
    // into its element, which a reallocation would leave dangling.
    realTexts_.resize(args_.size());
    for (size_t i = 0; i < args_.size(); ++i) {
      // The list may be shorter than the arguments; the rest get null. set() leaves this field
      // alone, so it holds for all rows.
      values_[i].collation = i < collations.size() ? collations[i] : nullptr;
      if (const Slot *c = args_[i]->constant()) {
        set(values_[i], *c, realTexts_[i]);
      } else {
        varying_.push_back(i);
      }
    }
  }
  bool eval(EvalContext &ctx, Slot &out) override {
    for (size_t i : varying_) {
      Slot s;
      if (!args_[i]->eval(ctx, s)) return false;
      set(values_[i], s, realTexts_[i]);
    }
    // Clears what the previous row left, since a function may set only part of the result. The
    // real and buffer fields are not reset, so a function that answers with either must write it
    // itself.
    result_.type = ValueType::Null;
    result_.integer = 0;
    result_.text = std::string_view();
    result_.error.clear();
    result_.nomem = false;
    // state_ starts out null and lasts as long as the node, so a function can keep work from one
    // row to the next.
    BuiltinCall call{state_, values_.data(), static_cast<int>(values_.size()), result_};
    def_.fn(call);
    if (result_.nomem) return fail(ctx, "out of memory");
    if (!result_.error.empty()) return fail(ctx, result_.error);
    switch (result_.type) {
      case ValueType::Null: out = Slot::null(); break;
      case ValueType::Integer: out = Slot::of_integer(result_.integer); break;
      case ValueType::Real:
        if (!std::isfinite(result_.real)) return fail(ctx, std::string("REAL overflow in ") + def_.name + "()");
        out = Slot::of_real(result_.real);
        break;
      case ValueType::Text: {
        // True only when the text is the whole of the result's buffer. With "abcdef" in the buffer
        // and a text of its first three bytes, the start matches but the sizes do not, so own is
        // false.
        const bool own = result_.text.data() == result_.buffer.data() &&
                         result_.text.size() == result_.buffer.size();
        out = Slot::of_text(result_.text, own);
        break;
      }
    }
    return true;
  }

 private:
  // A REAL comes with its printed form too, for the functions that read
  // every argument as a text.
  static void set(BuiltinArg &arg, const Slot &s, RealText &scratch) {
    // Writes the fields for all types each time, so an argument that was 5 on one row and 'a' on
    // the next does not keep the 5.
    arg.type = s.type;
    arg.integer = s.type == ValueType::Integer ? s.integer : 0;
    arg.real = s.type == ValueType::Real ? s.real : 0;
    arg.text = s.text;
    if (s.type == ValueType::Real) {
      arg.text = std::string_view(scratch.chars, format_real(s.real, scratch.chars));
    }
  }

  // Held by reference, so the definition must outlive the node.
  const BuiltinDef &def_;
  std::vector<NodePtr> args_;
  std::vector<size_t> varying_;
  std::vector<BuiltinArg> values_;
  std::vector<RealText> realTexts_;
  std::unique_ptr<BuiltinState> state_;
  BuiltinResult result_;
};

}  // namespace

// The node classes are private to this file; callers get a NodePtr from these functions and own
// the tree through it.
NodePtr make_constant_integer(int64_t v) { return std::make_unique<Constant>(Slot::of_integer(v)); }
NodePtr make_constant_real(double v) { return std::make_unique<Constant>(Slot::of_real(v)); }
NodePtr make_constant_text(std::string bytes) { return std::make_unique<Constant>(std::move(bytes)); }
NodePtr make_null() { return std::make_unique<Constant>(Slot::null()); }
NodePtr make_column(size_t index) { return std::make_unique<Column>(index); }
NodePtr make_compare(CompareOp op, TextOrder order, NodePtr left, NodePtr right) {
  return std::make_unique<Compare>(op, std::move(order), std::move(left), std::move(right));
}
// Any kind other than And builds an OR, so pass only And or Or.
NodePtr make_logic(ExprKind kind, NodePtr left, NodePtr right) {
  return std::make_unique<Logic>(kind == ExprKind::And, std::move(left), std::move(right));
}
NodePtr make_not(NodePtr operand) { return std::make_unique<Not>(std::move(operand)); }
NodePtr make_is_null(bool negated, NodePtr operand) {
  return std::make_unique<IsNull>(negated, std::move(operand));
}
NodePtr make_arith(ArithOp op, NodePtr left, NodePtr right) {
  return std::make_unique<Arith>(op, std::move(left), std::move(right));
}
NodePtr make_negate(NodePtr operand) { return std::make_unique<Negate>(std::move(operand)); }
NodePtr make_concat(NodePtr left, NodePtr right) {
  return std::make_unique<Concat>(std::move(left), std::move(right));
}
// whenThen must hold condition and result in turn; a condition left over without a result is
// ignored. otherwise may be null.
NodePtr make_case(std::vector<NodePtr> whenThen, NodePtr otherwise) {
  return std::make_unique<Case>(std::move(whenThen), std::move(otherwise));
}
NodePtr make_in(bool negated, TextOrder order, NodePtr operand, std::vector<NodePtr> list) {
  return std::make_unique<In>(negated, std::move(order), std::move(operand), std::move(list));
}
NodePtr make_between(bool negated, TextOrder order, NodePtr operand, NodePtr low, NodePtr high) {
  return std::make_unique<Between>(negated, std::move(order), std::move(operand), std::move(low),
                                   std::move(high));
}
NodePtr make_cast(CastTo to, NodePtr operand) {
  return std::make_unique<Cast>(to, std::move(operand));
}
// catalog may be null, and then registrations are not tracked. conn is kept by reference and must
// outlive the node.
NodePtr make_module_call(Statement &stmt, int site, std::vector<NodePtr> args,
                         CollationCatalog *catalog, const Connection &conn) {
  return std::make_unique<ModuleCall>(stmt, site, std::move(args), catalog, conn);
}
// collations goes by argument position, with null for an argument that has none.
NodePtr make_builtin_call(const BuiltinDef &def, std::vector<NodePtr> args,
                          std::vector<const CollationInfo *> collations) {
  return std::make_unique<BuiltinCallNode>(def, std::move(args), std::move(collations));
}

}  // namespace tabulon::sql
