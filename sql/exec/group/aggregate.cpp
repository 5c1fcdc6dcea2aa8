#include "sql/exec/group/aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace tabulon::sql {
namespace {

// The same value in the same form: a row's value identical to its group's
// key can be told from it by nothing.
bool identical(const Slot &a, const Slot &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case ValueType::Null: return true;
    case ValueType::Text: return a.text == b.text;
    default: return a.integer == b.integer;  // or the REALs' bits
  }
}

}  // namespace

Aggregates::Extra &Aggregates::extra(Head &st) {
  if (st.extra == 0) {
    extras_.emplace_back();
    st.extra = static_cast<uint32_t>(extras_.size());
  }
  return extras_[st.extra - 1];
}

Aggregates::Aggregates(std::vector<AggregateCall> calls, size_t first_groups, unsigned block_shift)
    : calls_(std::move(calls)), firstGroups_(std::max<size_t>(1, first_groups)), blockShift_(block_shift) {
  distinct_.resize(calls_.size());
  keyColumn_.assign(calls_.size(), SIZE_MAX);
  sideSlot_.assign(calls_.size(), 0);
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (keeps_values(calls_[i])) distinct_[i] = std::make_unique<Distinct>();
  }
  lay_out();
}

void Aggregates::lay_out() {
  offset_.clear();
  recordWords_ = 0;
  for (size_t i = 0; i < calls_.size(); ++i) {
    offset_.push_back(recordWords_);
    const size_t bytes = keyColumn_[i] != SIZE_MAX ? 0
                         : counts_only(i)          ? sizeof(int64_t)
                         : inOrder_ && is_best(i)  ? sizeof(Head)
                                                   : sizeof(State);
    recordWords_ += bytes / sizeof(uint64_t);
  }
}

void Aggregates::in_order() {
  inOrder_ = true;
  lay_out();
}

void Aggregates::best_from_key(size_t call, size_t column) {
  if (groups_ != 0 || !is_best(call) || keyColumn_[call] != SIZE_MAX) return;
  keyColumn_[call] = column;
  sideSlot_[call] = sideWidth_++;
  lay_out();
}

size_t Aggregates::side_entry(size_t group) const {
  return sideIndex_.find(side_hash(group), [&](size_t e) { return sideGroup_[e] == group; });
}

Aggregates::State &Aggregates::side_state(size_t group, size_t i, const KeyTexts &key) {
  size_t e = side_entry(group);
  if (e == SIZE_MAX) {
    e = sideGroup_.size();
    sideGroup_.push_back(static_cast<uint32_t>(group));
    for (size_t j = 0; j < calls_.size(); ++j) {
      if (keyColumn_[j] == SIZE_MAX) continue;
      // Every call's best so far: the key's value, from the group's first row.
      State h;
      h.row = key.row;
      const Slot &k = key.values[keyColumn_[j]];
      if (!k.is_null()) {
        h.has = true;
        h.type = k.type;
        if (k.type == ValueType::Text) {
          h.text = k.text.data();
          h.extra = static_cast<uint32_t>(k.text.size());
          h.terminated = k.terminated;
        } else {
          h.value = k.integer;  // or the REAL's bits
        }
      }
      side_.push_back(h);
    }
    sideIndex_.insert(side_hash(group), e);
  }
  return side_[e * sideWidth_ + sideSlot_[i]];
}
Aggregates::~Aggregates() = default;

// In blocks: growing never copies the states, and a block's memory is first
// touched when its groups come. The first block is small, the later ones
// fill huge pages unless asked to be smaller.
void Aggregates::add_group() {
  const size_t g = groups_;
  const size_t block = g < firstGroups_ ? 0 : 1 + ((g - firstGroups_) >> blockShift_);
  if (block == states_.size()) {
    states_.push_back(
        allocate_large_block<uint64_t>((block == 0 ? firstGroups_ : size_t{1} << blockShift_) * recordWords_));
  }
  uint64_t *record = this->record(g);
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (keyColumn_[i] != SIZE_MAX) continue;  // no state until it needs one
    if (counts_only(i)) {
      new (record + offset_[i]) int64_t(0);
    } else if (inOrder_ && is_best(i)) {
      new (record + offset_[i]) Head();
    } else {
      new (record + offset_[i]) State();
    }
  }
  ++groups_;
}

void Aggregates::clear() {
  groups_ = 0;
  extras_.clear();
  extraBytes_ = 0;
  texts_.clear();
  distinctBytes_ = 0;
  sideIndex_.clear();
  sideGroup_ = LargeVector<uint32_t>();
  side_ = LargeVector<State>();
  for (auto &d : distinct_) {
    if (!d) continue;
    d->pairs.reset();
    d->previous.clear();
  }
}

bool Aggregates::take_distinct(size_t i, size_t group, State &st, Slot v, bool *inserted,
                               std::string *error) {
  Distinct &d = *distinct_[i];
  if (!d.pairs) {
    d.pairs = std::make_unique<KeyTable>(
        std::vector<TextOrder *>{&d.groupOrder, d.bySortKey ? &d.keyOrder : &calls_[i].order});
  }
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

uint64_t *Aggregates::record(size_t group) {
  if (group < firstGroups_) return states_[0].get() + group * recordWords_;
  group -= firstGroups_;
  return states_[1 + (group >> blockShift_)].get() + (group & ((size_t{1} << blockShift_) - 1)) * recordWords_;
}

bool Aggregates::keep_text(Head &st, std::string_view t, const KeyTexts &key) {
  for (size_t c = 0; c < key.width; ++c) {
    const Slot &k = key.values[c];
    if (k.type != ValueType::Text || k.text != t) continue;
    st.text = k.text.data();
    st.extra = static_cast<uint32_t>(t.size());
    st.terminated = k.terminated;
    st.owned = false;
    return true;
  }
  if (t.size() >= UINT32_MAX) return false;
  uint32_t room = 0;
  const bool mine = st.has && st.type == ValueType::Text && st.owned;
  if (mine) std::memcpy(&room, st.text - sizeof room, sizeof room);
  char *out;
  if (mine && room >= t.size()) {
    out = const_cast<char *>(st.text);
  } else {
    // A best text that keeps growing doubles its room, so that its copies
    // add up to a few times its length.
    room = static_cast<uint32_t>(std::min<size_t>(UINT32_MAX - 1, std::max<size_t>(t.size(), mine ? 2 * size_t{room} : 0)));
    char *at = texts_.reserve(sizeof room + room);
    texts_.commit(sizeof room + room);
    std::memcpy(at, &room, sizeof room);
    out = at + sizeof room;
  }
  if (!t.empty()) std::memmove(out, t.data(), t.size());
  out[t.size()] = '\0';
  st.text = out;
  st.extra = static_cast<uint32_t>(t.size());
  st.terminated = true;
  st.owned = true;
  return true;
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

bool Aggregates::update(size_t group, EvalContext &ctx, uint64_t ordinal, KeyTexts key) {
  inputs_.resize(2 * calls_.size());
  if (!inputs(ctx, inputs_.data())) return false;
  return fold(group, inputs_.data(), ordinal, &ctx.error, key);
}

void Aggregates::distinct_by_sort_keys() {
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (distinct_[i] && !calls_[i].order.is_bytes()) distinct_[i]->bySortKey = true;
  }
}

bool Aggregates::fold(size_t group, const Slot *in, uint64_t ordinal, std::string *error, KeyTexts key,
                      const Slot *sort_keys) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    AggregateCall &agg = calls_[i];
    if (counts_only(i)) {
      if (agg.kind == AggKind::CountStar || !in[2 * i].is_null()) ++counter(group, i);
      continue;
    }
    const Slot &v = in[2 * i];
    if (v.is_null()) continue;
    if (keyColumn_[i] != SIZE_MAX) {
      if (!fold_key_best(group, i, v, ordinal, key, error)) return false;
      continue;
    }
    if (is_best(i)) {
      Head &st = head(group, i);
      if (st.has) {
        if (!agg.order.refresh(error)) return false;
        const int c = compare_slots(v, best(st), agg.order);
        // Ties keep the earlier value, as a group keeps its first row's text.
        if (agg.kind == AggKind::Min ? c >= 0 : c <= 0) continue;
      }
      if (!take_best_value(st, agg, v, key, error)) return false;
      if (!inOrder_) state(group, i).row = ordinal;
      continue;
    }
    State &st = state(group, i);
    if (distinct_[i]) {
      bool inserted;
      if (!take_distinct(i, group, st, distinct_[i]->bySortKey ? sort_keys[i] : v, &inserted, error)) return false;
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
      case AggKind::Max:
        break;  // above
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

bool Aggregates::take_best_value(Head &st, const AggregateCall &agg, const Slot &v, const KeyTexts &key,
                                 std::string *error) {
  if (v.type == ValueType::Text) {
    if (!keep_text(st, v.text, key)) {
      *error = std::string(agg.kind == AggKind::Min ? "min" : "max") + "(): a text of 4 GiB or more";
      return false;
    }
  } else {
    st.value = v.integer;  // or the REAL's bits
    st.owned = false;
  }
  st.has = true;
  st.type = v.type;
  return true;
}

bool Aggregates::fold_key_best(size_t group, size_t i, const Slot &v, uint64_t ordinal, const KeyTexts &key,
                               std::string *error) {
  const Slot &k = key.values[keyColumn_[i]];
  if (identical(v, k)) return true;
  AggregateCall &agg = calls_[i];
  State *st = side_state_if_any(group, i);
  const Slot current = st ? (st->has ? best(*st) : Slot::null()) : k;
  if (!current.is_null()) {
    if (!agg.order.refresh(error)) return false;
    const int c = compare_slots(v, current, agg.order);
    // Ties keep the earlier value: the key's row, or the best's, came first.
    if (agg.kind == AggKind::Min ? c >= 0 : c <= 0) return true;
  }
  State &s = st ? *st : side_state(group, i, key);
  if (!take_best_value(s, agg, v, key, error)) return false;
  s.row = ordinal;
  return true;
}

bool Aggregates::add_to_sum(const AggregateCall &agg, State &st, const Slot &n, std::string *error) {
  if (st.type != ValueType::Real && n.type == ValueType::Integer) {
    st.type = ValueType::Integer;
    const int64_t before = st.value;
    if (!__builtin_add_overflow(before, n.integer, &st.value)) return true;
    if (agg.kind == AggKind::Sum) {
      *error = "integer overflow in sum()";
      return false;
    }
    // avg's answer is a REAL anyway: its sum goes on as one, from the sum
    // before the integer that passed the range.
    st.real = static_cast<double>(before) + static_cast<double>(n.integer);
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

Slot Aggregates::best(Head &st) {
  switch (st.type) {
    case ValueType::Integer: return Slot::of_integer(st.value);
    case ValueType::Real: return Slot::of_real(st.real);
    default: return Slot::of_text(std::string_view(st.text, st.extra), st.terminated);
  }
}

void Aggregates::take_best(AggKind kind, State &a, Aggregates &owner, State &b, TextOrder &order, TextHold hold,
                           const KeyTexts &key) {
  if (!b.has) return;
  if (a.has) {
    const int c = compare_slots(owner.best(b), best(a), order);
    // Ties keep the value of the earlier row.
    const bool better = kind == AggKind::Min ? c < 0 : c > 0;
    if (!better && !(c == 0 && b.row < a.row)) return;
  }
  if (b.type != ValueType::Text) {
    a.value = b.value;  // or the REAL's bits
    a.owned = false;
  } else if (hold == TextHold::View || &owner == this) {
    // b's text stays where it is for as long as a is read (merged out of
    // this table, b's group is read no more).
    a.text = b.text;
    a.extra = b.extra;
    a.terminated = b.terminated;
    a.owned = false;
  } else if (!keep_text(a, std::string_view(b.text, b.extra), key)) {
    return;  // b's text was held by its own table: it fits
  }
  a.has = true;
  a.type = b.type;
  a.row = b.row;
}

bool Aggregates::merge(size_t into, size_t from, std::string *error) {
  return combine(into, *this, from, false, TextHold::View, KeyTexts{}, error);
}

// merge() and join() alike: group from of other (this one, or another with
// the same calls) into group into.
bool Aggregates::combine(size_t into, Aggregates &other, size_t from, bool apart, TextHold hold,
                         const KeyTexts &key, std::string *error) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    AggregateCall &agg = calls_[i];
    if (keyColumn_[i] != SIZE_MAX) continue;  // one spelling: nothing beats the first row
    if (counts_only(i)) {
      counter(into, i) += other.counter(from, i);
      continue;
    }
    State &a = state(into, i);
    State &b = other.state(from, i);
    switch (agg.kind) {
      case AggKind::CountStar:
      case AggKind::Count:
        if (distinct_[i] && !apart) {
          // The values of from that into lacks, each counted once.
          // Read into a buffer of this call's own: the pool's shares read
          // other's pairs at once.
          const Distinct &theirs = *other.distinct_[i];
          Slot pair[2];
          for (uint64_t p = b.row; p != 0; p = theirs.previous[p - 1]) {
            bool inserted;
            if (!take_distinct(i, into, a, theirs.pairs->key(p - 1, pair)[1], &inserted, error)) return false;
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
        take_best(agg.kind, a, other, b, agg.order, hold, key);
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

size_t Aggregates::distinct_call() const { return distinct_values_call(calls_); }

void Aggregates::join(size_t into, Aggregates &other, size_t from, bool apart, TextHold hold, KeyTexts key) {
  // Joinable calls neither overflow nor compare through a collation (a
  // collated DISTINCT joins sort keys by their bytes), and a sum is joined
  // only into a group that has no value yet (the pool folds each group's
  // rows in one partition), so this cannot fail.
  std::string ignored;
  combine(into, other, from, apart, hold, key, &ignored);
}

Slot Aggregates::result(size_t group, size_t i, KeyTexts key) {
  if (keyColumn_[i] != SIZE_MAX) {
    const size_t e = side_entry(group);
    if (e == SIZE_MAX) return key.values[keyColumn_[i]];
    Head &h = side_[e * sideWidth_ + sideSlot_[i]];
    return h.has ? best(h) : Slot::null();
  }
  if (counts_only(i)) return Slot::of_integer(counter(group, i));
  if (is_best(i)) {
    Head &h = head(group, i);
    return h.has ? best(h) : Slot::null();
  }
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
      break;  // above
    case AggKind::GroupConcat:
      return st.has ? Slot::of_string(extra(st).text) : Slot::null();
  }
  return Slot::null();
}

}  // namespace tabulon::sql
