#include "sql/exec/group/aggregate.h"

#include <algorithm>
#include <new>

namespace tabulon::sql {

Aggregates::Extra &Aggregates::extra(State &st) {
  if (st.extra == 0) {
    extras_.emplace_back();
    st.extra = static_cast<uint32_t>(extras_.size());
  }
  return extras_[st.extra - 1];
}

Aggregates::Aggregates(std::vector<AggregateCall> calls, size_t first_groups, unsigned block_shift)
    : calls_(std::move(calls)), firstGroups_(std::max<size_t>(1, first_groups)), blockShift_(block_shift) {}
Aggregates::~Aggregates() = default;

// In blocks: growing never copies the states, and a block's memory is first
// touched when its groups come. The first block is small, the later ones
// fill huge pages unless asked to be smaller.
void Aggregates::add_group() {
  const size_t g = groups_;
  const size_t block = g < firstGroups_ ? 0 : 1 + ((g - firstGroups_) >> blockShift_);
  if (block == states_.size()) {
    states_.push_back(allocate_large_block<State>((block == 0 ? firstGroups_ : size_t{1} << blockShift_) * calls_.size()));
  }
  State *states = &state(g, 0);
  for (size_t i = 0; i < calls_.size(); ++i) new (&states[i]) State();
  ++groups_;
}

void Aggregates::clear() {
  groups_ = 0;
  extras_.clear();
}

Aggregates::State &Aggregates::state(size_t group, size_t i) {
  if (group < firstGroups_) return states_[0][group * calls_.size() + i];
  group -= firstGroups_;
  return states_[1 + (group >> blockShift_)][(group & ((size_t{1} << blockShift_) - 1)) * calls_.size() + i];
}

bool Aggregates::inputs(EvalContext &ctx, Slot *out) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    const AggregateCall &agg = calls_[i];
    out[2 * i] = Slot::null();
    out[2 * i + 1] = Slot::null();
    if (agg.arg && !agg.arg->eval(ctx, out[2 * i])) return false;
    if (agg.separator && !agg.separator->eval(ctx, out[2 * i + 1])) return false;
  }
  return true;
}

bool Aggregates::has_inputs() const {
  for (const AggregateCall &agg : calls_) {
    if (agg.arg || agg.separator) return true;
  }
  return false;
}

bool Aggregates::update(size_t group, EvalContext &ctx, uint64_t ordinal) {
  inputs_.resize(2 * calls_.size());
  if (!inputs(ctx, inputs_.data())) return false;
  return fold(group, inputs_.data(), ordinal, &ctx.error);
}

bool Aggregates::fold(size_t group, const Slot *in, uint64_t ordinal, std::string *error) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    AggregateCall &agg = calls_[i];
    State &st = state(group, i);
    if (agg.kind == AggKind::CountStar) {
      ++st.value;
      continue;
    }
    const Slot &v = in[2 * i];
    if (v.is_null()) continue;
    if (agg.distinct) {
      std::unique_ptr<KeyTable> &seen = extra(st).seen;
      if (!seen) seen = std::make_unique<KeyTable>(std::vector<TextOrder *>{&agg.order});
      size_t g;
      bool inserted;
      if (!seen->find_or_insert(&v, &g, &inserted, error)) return false;
      if (!inserted) continue;
    }
    switch (agg.kind) {
      case AggKind::CountStar:
      case AggKind::Count:
        ++st.value;
        break;
      case AggKind::Sum: {
        int64_t x;
        if (v.type == ValueType::Integer) {
          x = v.integer;
        } else if (!parse_integer(v.text, &x)) {
          *error = "sum(): '" + std::string(v.text.substr(0, 40)) + "' is " +
                   (integer_out_of_range(v.text) ? "out of the integer range" : "not an integer");
          return false;
        }
        if (__builtin_add_overflow(st.value, x, &st.value)) {
          *error = "integer overflow in sum()";
          return false;
        }
        st.has = true;
        break;
      }
      case AggKind::Min:
      case AggKind::Max: {
        if (st.has) {
          if (!agg.order.refresh(error)) return false;
          const int c = compare_slots(v, best(st), agg.order);
          // Ties keep the earlier value, as a group keeps its first row's text.
          if (agg.kind == AggKind::Min ? c >= 0 : c <= 0) break;
        }
        st.has = true;
        st.type = v.type;
        st.value = v.integer;
        extra(st).text.assign(v.text.data(), v.text.size());
        st.row = ordinal;
        break;
      }
      case AggKind::GroupConcat: {
        if (st.has) {
          if (agg.has_separator()) {
            append_text(extra(st).text, in[2 * i + 1]);
          } else {
            extra(st).text += ',';
          }
        }
        st.has = true;
        append_text(extra(st).text, v);
        break;
      }
    }
  }
  return true;
}

Slot Aggregates::best(State &st) {
  return st.type == ValueType::Integer ? Slot::of_integer(st.value) : Slot::of_text(extra(st).text, true);
}

void Aggregates::take_best(AggKind kind, State &a, Aggregates &owner, State &b, TextOrder &order) {
  if (!b.has) return;
  if (a.has) {
    const int c = compare_slots(owner.best(b), best(a), order);
    // Ties keep the value of the earlier row.
    const bool better = kind == AggKind::Min ? c < 0 : c > 0;
    if (!better && !(c == 0 && b.row < a.row)) return;
  }
  a.has = true;
  a.type = b.type;
  a.value = b.value;
  a.row = b.row;
  if (b.type == ValueType::Text) extra(a).text.swap(owner.extra(b).text);
}

bool Aggregates::merge(size_t into, size_t from, std::string *error) { return combine(into, *this, from, error); }

// merge() and join() alike: group from of other (this one, or another with
// the same calls) into group into.
bool Aggregates::combine(size_t into, Aggregates &other, size_t from, std::string *error) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    AggregateCall &agg = calls_[i];
    State &a = state(into, i);
    State &b = other.state(from, i);
    switch (agg.kind) {
      case AggKind::CountStar:
      case AggKind::Count:
        a.value += b.value;
        break;
      case AggKind::Sum:
        if (!b.has) break;
        if (__builtin_add_overflow(a.value, b.value, &a.value)) {
          *error = "integer overflow in sum()";
          return false;
        }
        a.has = true;
        break;
      case AggKind::Min:
      case AggKind::Max:
        if (a.has && b.has && !agg.order.refresh(error)) return false;
        take_best(agg.kind, a, other, b, agg.order);
        break;
      case AggKind::GroupConcat:
        break;
    }
  }
  return true;
}

std::vector<AggregateCall> Aggregates::shapes() const {
  std::vector<AggregateCall> out;
  for (const AggregateCall &c : calls_) out.push_back(c.shape());
  return out;
}

void Aggregates::join(size_t into, Aggregates &other, size_t from) {
  // Joinable calls neither overflow nor compare through a collation, so
  // this cannot fail.
  std::string ignored;
  combine(into, other, from, &ignored);
}

Slot Aggregates::result(size_t group, size_t i) {
  State &st = state(group, i);
  switch (calls_[i].kind) {
    case AggKind::CountStar:
    case AggKind::Count:
      return Slot::of_integer(st.value);
    case AggKind::Sum:
      return st.has ? Slot::of_integer(st.value) : Slot::null();
    case AggKind::Min:
    case AggKind::Max:
      if (!st.has) return Slot::null();
      if (st.type == ValueType::Integer) return Slot::of_integer(st.value);
      return Slot::of_string(extra(st).text);
    case AggKind::GroupConcat:
      return st.has ? Slot::of_string(extra(st).text) : Slot::null();
  }
  return Slot::null();
}

}  // namespace tabulon::sql
