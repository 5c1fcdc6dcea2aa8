#include "sql/exec/group/aggregate.h"

#include <algorithm>
#include <cmath>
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
    : calls_(std::move(calls)), firstGroups_(std::max<size_t>(1, first_groups)), blockShift_(block_shift) {
  distinct_.resize(calls_.size());
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (keeps_values(calls_[i])) distinct_[i] = std::make_unique<Distinct>();
  }
}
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
  extraBytes_ = 0;
  distinctBytes_ = 0;
  for (auto &d : distinct_) {
    if (!d) continue;
    d->pairs.reset();
    d->previous.clear();
  }
}

bool Aggregates::take_distinct(size_t i, size_t group, State &st, const Slot &v, bool *inserted,
                               std::string *error) {
  Distinct &d = *distinct_[i];
  if (!d.pairs) d.pairs = std::make_unique<KeyTable>(std::vector<TextOrder *>{&d.groupOrder, &calls_[i].order});
  const Slot pair[2] = {Slot::of_integer(static_cast<int64_t>(group)), v};
  size_t p;
  if (!d.pairs->find_or_insert(pair, &p, inserted, error)) return false;
  if (*inserted) {
    // The pair's key and hash entry, its link, and its text.
    distinctBytes_ += 2 * sizeof(Slot) + 24 + (v.type == ValueType::Text ? v.text.size() + 1 : 0);
    d.previous.push_back(static_cast<uint32_t>(st.row));
    st.row = p + 1;
  }
  return true;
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
    if (distinct_[i]) {
      bool inserted;
      if (!take_distinct(i, group, st, v, &inserted, error)) return false;
      if (!inserted) continue;
    }
    switch (agg.kind) {
      case AggKind::CountStar:
      case AggKind::Count:
        ++st.value;
        break;
      case AggKind::Sum:
      case AggKind::Avg: {
        Slot n = v;
        bool outOfRange = false;
        if (!is_number(v.type) && !parse_number(v.text, &n, &outOfRange)) {
          *error = std::string(agg.kind == AggKind::Sum ? "sum" : "avg") + "(): '" + std::string(v.text.substr(0, 40)) + "' is " +
                   (!outOfRange                   ? "not a number"
                    : integer_out_of_range(v.text) ? "out of the integer range"
                                                   : "out of the REAL range");
          return false;
        }
        if (!add_to_sum(agg, st, n, error)) return false;
        if (!distinct_[i]) ++st.row;  // DISTINCT's row is its chain of values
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
        std::string &text = extra(st).text;
        extraBytes_ += v.text.size() - text.size();
        text.assign(v.text.data(), v.text.size());
        st.row = ordinal;
        break;
      }
      case AggKind::GroupConcat: {
        const size_t before = extra(st).text.size();
        if (st.has) {
          if (agg.has_separator()) {
            append_text(extra(st).text, in[2 * i + 1]);
          } else {
            extra(st).text += ',';
          }
        }
        st.has = true;
        append_text(extra(st).text, v);
        extraBytes_ += extra(st).text.size() - before;
        break;
      }
    }
  }
  return true;
}

bool Aggregates::add_to_sum(const AggregateCall &agg, State &st, const Slot &n, std::string *error) {
  if (st.type != ValueType::Real && n.type == ValueType::Integer) {
    st.type = ValueType::Integer;
    if (!__builtin_add_overflow(st.value, n.integer, &st.value)) return true;
    if (agg.kind == AggKind::Sum) {
      *error = "integer overflow in sum()";
      return false;
    }
    // avg's answer is a REAL anyway: its sum goes on as one.
    st.real = static_cast<double>(st.value - n.integer) + static_cast<double>(n.integer);
    st.type = ValueType::Real;
    return true;
  }
  if (st.type != ValueType::Real) {
    st.real = static_cast<double>(st.value);
    st.type = ValueType::Real;
  }
  st.real += real_of(n);
  if (std::isfinite(st.real)) return true;
  *error = agg.kind == AggKind::Sum ? "REAL overflow in sum()" : "REAL overflow in avg()";
  return false;
}

Slot Aggregates::best(State &st) {
  switch (st.type) {
    case ValueType::Integer: return Slot::of_integer(st.value);
    case ValueType::Real: return Slot::of_real(st.real);
    default: return Slot::of_text(extra(st).text, true);
  }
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
  if (b.type == ValueType::Text) {
    std::string &mine = extra(a).text;
    std::string &theirs = owner.extra(b).text;
    const size_t mineBefore = mine.size();
    const size_t theirsBefore = theirs.size();
    mine.swap(theirs);
    extraBytes_ += mine.size() - mineBefore;
    // Another owner's count is left as it was (it may only count high):
    // on the pool several shares join out of one partition's states at once.
    if (&owner == this) extraBytes_ += theirs.size() - theirsBefore;
  }
}

bool Aggregates::merge(size_t into, size_t from, std::string *error) { return combine(into, *this, from, false, error); }

// merge() and join() alike: group from of other (this one, or another with
// the same calls) into group into.
bool Aggregates::combine(size_t into, Aggregates &other, size_t from, bool apart, std::string *error) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    AggregateCall &agg = calls_[i];
    State &a = state(into, i);
    State &b = other.state(from, i);
    switch (agg.kind) {
      case AggKind::CountStar:
      case AggKind::Count:
        if (distinct_[i] && !apart) {
          // The values of from that into lacks, each counted once.
          const Distinct &theirs = *other.distinct_[i];
          for (uint64_t p = b.row; p != 0; p = theirs.previous[p - 1]) {
            bool inserted;
            if (!take_distinct(i, into, a, theirs.pairs->key(p - 1)[1], &inserted, error)) return false;
            if (inserted) ++a.value;
          }
          break;
        }
        a.value += b.value;
        break;
      case AggKind::Sum:
      case AggKind::Avg: {
        if (!b.has) break;
        const Slot part = b.type == ValueType::Real ? Slot::of_real(b.real) : Slot::of_integer(b.value);
        if (!add_to_sum(agg, a, part, error)) return false;
        a.row += b.row;
        a.has = true;
        break;
      }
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

size_t Aggregates::distinct_call() const {
  size_t found = SIZE_MAX;
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (!distinct_[i]) continue;
    if (found != SIZE_MAX) return SIZE_MAX;
    found = i;
  }
  return found;
}

void Aggregates::join(size_t into, Aggregates &other, size_t from, bool apart) {
  // Joinable calls neither overflow nor compare through a collation, and a
  // sum is joined only into a group that has no value yet (the pool folds
  // each group's rows in one partition), so this cannot fail.
  std::string ignored;
  combine(into, other, from, apart, &ignored);
}

Slot Aggregates::result(size_t group, size_t i) {
  State &st = state(group, i);
  switch (calls_[i].kind) {
    case AggKind::CountStar:
    case AggKind::Count:
      return Slot::of_integer(st.value);
    case AggKind::Sum:
      if (!st.has) return Slot::null();
      return st.type == ValueType::Real ? Slot::of_real(st.real) : Slot::of_integer(st.value);
    case AggKind::Avg: {
      if (!st.has) return Slot::null();
      uint64_t count = st.row;
      if (distinct_[i]) {
        count = 0;
        for (uint64_t p = st.row; p != 0; p = distinct_[i]->previous[p - 1]) ++count;
      }
      return Slot::of_real((st.type == ValueType::Real ? st.real : static_cast<double>(st.value)) /
                           static_cast<double>(count));
    }
    case AggKind::Min:
    case AggKind::Max:
      if (!st.has) return Slot::null();
      if (st.type == ValueType::Integer) return Slot::of_integer(st.value);
      if (st.type == ValueType::Real) return Slot::of_real(st.real);
      return Slot::of_string(extra(st).text);
    case AggKind::GroupConcat:
      return st.has ? Slot::of_string(extra(st).text) : Slot::null();
  }
  return Slot::null();
}

}  // namespace tabulon::sql
