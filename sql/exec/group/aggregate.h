// The states of the aggregate functions (see aggregate_call.h) for every
// group of a statement. A group's state holds what it needs and nothing per
// row.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sql/plan/aggregate_call.h"
#include "sql/plan/expr.h"
#include "sql/exec/group/group_index.h"
#include "sql/exec/group/key_table.h"
#include "sql/common/large_block.h"
#include "sql/common/text_store.h"
#include "sql/collation/text_order.h"

namespace tabulon::sql {

// A group's key values as its table keeps them (their texts outlive the
// states), or none: a min/max text equal to one of them is kept as a view of
// that text instead of a copy.
struct KeyTexts {
  const Slot *values = nullptr;
  size_t width = 0;
  // The ordinal of the key's first row, where joins need it (see
  // best_from_key); else unknown.
  uint64_t row = UINT64_MAX;
};

// How a join takes the other table's min/max texts: copied (the other table
// goes first, as a chunk's states do), or viewed where they are (the other
// table outlives this one's results).
enum class TextHold : uint8_t { Copy, View };

// The states of every group for every aggregate of a statement.
class Aggregates {
 public:
  // first_groups: how many groups the first block of states holds; the
  // blocks after it hold 2^block_shift groups each (by default enough to
  // fill huge pages: smaller for the many tables that each hold a share of
  // a statement's groups, whose blocks would be touched only in part).
  explicit Aggregates(std::vector<AggregateCall> calls, size_t first_groups = kFirstGroups,
                      unsigned block_shift = kBlockShift);
  Aggregates(const Aggregates &) = delete;
  Aggregates &operator=(const Aggregates &) = delete;
  ~Aggregates();
  size_t count() const { return calls_.size(); }
  // Before the first group: every group is folded in input order, and none
  // is merged or joined, so that min/max need not keep their best row.
  void in_order();
  // Before the first group: min/max call `call` takes the value of key
  // column `column`, of a table whose groups keep their first row's key
  // (KeyTexts) for as long as the states live. Its best is then that key
  // until a row brings a better value (a row with the key's own value cannot
  // beat the first row, which came before it): the group keeps no state for
  // the call until one does. Over distinct keys, which most groups of a
  // large grouping have, min and max of the key cost nothing. fold() and
  // result() must then be given the group's key. join() leaves such calls
  // alone: it joins groups of one spelling (a chunk's into a partition's),
  // none of whose rows can beat the first; the pool joins the spellings of
  // a group itself.
  void best_from_key(size_t call, size_t column);
  // Room for one more group.
  void add_group();
  // No groups, the blocks kept for the next ones.
  void clear();
  // Folds the current row (ctx.row), the ordinal-th of the input, into group g.
  bool update(size_t group, EvalContext &ctx, uint64_t ordinal, KeyTexts key = {});
  // The same in two steps, for rows folded later than they are read: the
  // values the aggregates take of the row (2 * count(): each argument and
  // separator, NULL where there is none), then folding them in.
  bool inputs(EvalContext &ctx, Slot *out);
  // Whether any aggregate takes an argument (count(*) takes none): else
  // inputs() gives only NULLs and need not be called.
  bool has_inputs() const;
  const std::vector<AggregateCall> &calls() const { return calls_; }
  // sort_keys: per call, where distinct_by_sort_keys() made it look its
  // values up by sort key, the sort key of its input (see there); else
  // unread, and may be null.
  bool fold(size_t group, const Slot *in, uint64_t ordinal, std::string *error, KeyTexts key = {},
            const Slot *sort_keys = nullptr);
  // Before the first group: a DISTINCT call under a collation tells its
  // values apart by the ICU sort keys fold() is handed (a text's sort key
  // as a text, any other value as itself), compared by their bytes, rather
  // than through the compare callback of the connection that bound it. For
  // states folded on whichever thread holds them (the pool's), each thread
  // making sort keys through collators of its own: the values a state
  // holds, and joins, are then sort keys.
  void distinct_by_sort_keys();
  // The value of aggregate i for group g; valid until the next call.
  Slot result(size_t group, size_t i, KeyTexts key = {});

  bool mergeable() const { return aggregates_mergeable(calls_); }
  // Folds group from into group into, as if into had seen from's rows too.
  // False with *error on an overflow.
  bool merge(size_t into, size_t from, std::string *error);

  // What the states of one group take.
  size_t group_bytes() const { return recordWords_ * sizeof(uint64_t); }
  // Whether a group's state grows with its rows (group_concat, the values
  // of a DISTINCT), rather than staying the same size.
  bool grows() const {
    for (const AggregateCall &agg : calls_) {
      if (agg.kind == AggKind::GroupConcat || keeps_values(agg)) return true;
    }
    return false;
  }
  // The bytes the states and what they keep beside them hold, about.
  size_t held_bytes() const {
    return groups_ * group_bytes() + extras_.size() * sizeof(Extra) + extraBytes_ + texts_.used_units() +
           distinctBytes_ + sideGroup_.size() * (sizeof(uint32_t) + kSideIndexBytes + sideWidth_ * sizeof(State));
  }

  bool joinable() const { return aggregates_joinable(calls_); }
  // Joins group from of other into group into; other has the same calls (or
  // their shapes). apart: the DISTINCT values of the two share none (rows
  // were dealt out by the hash of the DISTINCT argument), so their counts
  // add up without looking the values up. hold: how min/max texts of other
  // are taken; key: into's key, whose texts a copied text may view.
  void join(size_t into, Aggregates &other, size_t from, bool apart = false, TextHold hold = TextHold::Copy,
            KeyTexts key = {});
  std::vector<AggregateCall> shapes() const;
  // The one call that keeps DISTINCT values, or SIZE_MAX when none or
  // several do: rows dealt out by the hash of its argument keep each of its
  // values in one place.
  size_t distinct_call() const;
  // Whether any call is min or max, which may keep a view of a key's text
  // (see KeyTexts): else folding needs no key.
  bool keeps_best() const {
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (is_best(i)) return true;
    }
    return false;
  }
  // Whether any call keeps its DISTINCT values.
  bool keeps_distinct() const {
    for (const auto &d : distinct_) {
      if (d) return true;
    }
    return false;
  }
  // Asks for a group's states ahead of folding into them.
  void prefetch(size_t group) { __builtin_prefetch(record(group), 1); }

 private:
  // Small, since there is one per group and aggregate; what only some need
  // lives in an Extra, made on first use. A plain count is a bare counter
  // (see counts_only).
  struct Head {
    union {
      int64_t value = 0;   // count, an integer sum, or min/max's best integer
      double real;         // a REAL sum, or min/max's best REAL
      const char *text;    // min/max's best text
    };
    uint32_t extra = 0;                // group_concat: index + 1 into extras_, 0 for none;
                                       // min/max: the best text's length
    ValueType type = ValueType::Null;  // min/max: the best value's type; sum/avg: Integer, or Real
                                       // once a REAL came (in input order: sums of REALs round)
    bool has = false;                  // min/max/sum/group_concat saw a value
    bool terminated = false;           // min/max: a NUL follows the best text
    bool owned = false;                // min/max: the best text is this state's copy in texts_,
                                       // its room (a uint32_t) just before it
  };
  struct State : Head {
    uint64_t row = 0;  // min/max: the ordinal of the best value's row (not kept in_order());
                       // DISTINCT: the group's last pair + 1 (0 for none);
                       // avg: how many values it has taken
  };
  static_assert(sizeof(Head) % sizeof(uint64_t) == 0 && sizeof(State) % sizeof(uint64_t) == 0,
                "states are laid out in words");

  struct Extra {
    std::string text;  // group_concat: the list
  };
  // The values a DISTINCT aggregate has taken, for all groups in one table
  // of (group, value) pairs: a group costs what its distinct values do. Each
  // group's pairs are chained (last to first) for joining.
  struct Distinct {
    TextOrder groupOrder;  // the group column's: integers only
    TextOrder keyOrder;    // a sort key's: bytes
    bool bySortKey = false;  // see distinct_by_sort_keys()
    std::unique_ptr<KeyTable> pairs;  // made on first use
    std::vector<uint32_t> previous;   // per pair: its group's pair before it + 1, 0 for none
  };
  // Whether call i keeps its distinct values: min and max need not, since a
  // value seen before never beats the best (ties keep the earlier row).
  static bool keeps_values(const AggregateCall &agg) { return keeps_distinct_values(agg); }
  // Takes value v into group's pairs of call i: false in *inserted when the
  // group had it already.
  // v by value: it may be a key of the same pairs, which a look-up unpacks anew.
  bool take_distinct(size_t i, size_t group, State &st, Slot v, bool *inserted, std::string *error);
  // Whether call i keeps only a count (no DISTINCT values): one word.
  bool counts_only(size_t i) const {
    return calls_[i].kind == AggKind::CountStar || (calls_[i].kind == AggKind::Count && !distinct_[i]);
  }
  uint64_t *record(size_t group);
  State &state(size_t group, size_t i) { return *reinterpret_cast<State *>(record(group) + offset_[i]); }
  // min/max's state, the Head alone when in_order().
  Head &head(size_t group, size_t i) { return *reinterpret_cast<Head *>(record(group) + offset_[i]); }
  // A call of best_from_key()'s: the group's state for it, made with the
  // key's value as the best (from the key's first row) when the group has
  // none yet.
  State &side_state(size_t group, size_t i, const KeyTexts &key);
  State *side_state_if_any(size_t group, size_t i) {
    const size_t e = side_entry(group);
    return e == SIZE_MAX ? nullptr : &side_[e * sideWidth_ + sideSlot_[i]];
  }
  // Its side entry, or SIZE_MAX when its best is still the key.
  size_t side_entry(size_t group) const;
  static uint64_t side_hash(size_t group) { return (group + 1) * 0x9E3779B97F4A7C15ull; }
  bool is_best(size_t i) const { return calls_[i].kind == AggKind::Min || calls_[i].kind == AggKind::Max; }
  void lay_out();
  int64_t &counter(size_t group, size_t i) { return *reinterpret_cast<int64_t *>(record(group) + offset_[i]); }
  Extra &extra(Head &st);
  // min/max: t becomes st's best text: a view of an equal key text, else a
  // copy in texts_ (into st's own room when it fits). False when t is too
  // long to be held.
  bool keep_text(Head &st, std::string_view t, const KeyTexts &key);
  // min/max: a state's best value so far (it must have one).
  Slot best(Head &st);
  // min/max: b's best value (b a state of owner) replaces a's when it is
  // better under order, or equal and from an earlier row.
  void take_best(AggKind kind, State &a, Aggregates &owner, State &b, TextOrder &order, TextHold hold,
                 const KeyTexts &key);
  bool combine(size_t into, Aggregates &other, size_t from, bool apart, TextHold hold, const KeyTexts &key,
               std::string *error);
  // min/max: v becomes st's best (a text kept as keep_text keeps it).
  bool take_best_value(Head &st, const AggregateCall &agg, const Slot &v, const KeyTexts &key, std::string *error);
  // A row's value against a best_from_key() call's best: the group's side
  // entry, else its key.
  bool fold_key_best(size_t group, size_t i, const Slot &v, uint64_t ordinal, const KeyTexts &key,
                     std::string *error);
  // sum/avg: adds a number to a state's sum; false with *error on an
  // integer sum's overflow (avg turns REAL instead) or a REAL beyond range.
  static bool add_to_sum(const AggregateCall &agg, State &st, const Slot &n, std::string *error);

  std::vector<AggregateCall> calls_;
  static constexpr size_t kFirstGroups = 4096;
  // 2^18 records of whole words fill whole huge pages: a block is touched
  // no further than its groups reach.
  static constexpr unsigned kBlockShift = 18;
  size_t firstGroups_;
  unsigned blockShift_;
  // Per group, a record of recordWords_ words: call i's state at offset_[i].
  std::vector<size_t> offset_;
  size_t recordWords_ = 0;
  bool inOrder_ = false;
  std::vector<LargeBlock<uint64_t>> states_;
  size_t groups_ = 0;
  TextStore texts_;            // min/max texts that are copies
  std::deque<Extra> extras_;   // a deque: references stay valid as it grows
  std::vector<std::unique_ptr<Distinct>> distinct_;  // per call: null unless keeps_values()
  std::vector<Slot> inputs_;   // update()'s
  // best_from_key(): per call, the key column whose value its best starts
  // as (SIZE_MAX: none), and its place in a side entry; the groups that
  // have states for those calls, each with sideWidth_ Heads in side_.
  static constexpr size_t kSideIndexBytes = 16;
  std::vector<size_t> keyColumn_;
  std::vector<size_t> sideSlot_;
  size_t sideWidth_ = 0;
  GroupIndex sideIndex_;
  LargeVector<uint32_t> sideGroup_;
  LargeVector<State> side_;
  size_t extraBytes_ = 0;      // the lists of extras_
  size_t distinctBytes_ = 0;   // the pairs of distinct_, about
};

}  // namespace tabulon::sql
