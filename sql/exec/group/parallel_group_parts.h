// The data of GROUP BY on the pool (parallel_group.cpp): a chunk of source
// rows and what a worker makes of it, the grouper each thread groups with,
// the partitions that join the chunks by key hash, and the shares that
// merge equal keys under the collations. Only parallel_group.cpp includes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sql/collation/collation_key.h"
#include "sql/common/text_store.h"
#include "sql/exec/group/aggregate.h"
#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/key_variants.h"
#include "sql/exec/pipeline/source_chunk.h"
#include "sql/plan/plan.h"
#include "sql/source/line_blocks.h"

namespace tabulon::sql::pooled_grouping {

// A chunk of source rows, and the groups a worker made of them. Chunks are
// used again once joined, so that their memory is not asked for (and first
// touched) afresh for every chunk.
struct Chunk : SourceChunk {
  size_t blockCapacity = 0;
  size_t seq = 0;         // the chunk's place in the input
  uint64_t firstRow = 0;  // of the whole input; set in input order, before the chunk is joined
  int64_t firstLine = 0;  // the same for lines: the line before its first

  // The chunk's groups of exact keys, in the order of their first row: the
  // key and the captures of that row (texts in the block, or in texts), the
  // aggregates' states over the chunk's rows.
  std::vector<Slot> keys;           // per group, width each
  std::vector<uint64_t> groupHash;  // of the bytes
  std::vector<uint32_t> groupRow;   // each group's first row, in the chunk
  std::vector<Slot> captures;       // per group, one per capture
  std::unique_ptr<TextStore> texts;
  std::unique_ptr<Aggregates> states;
  // A capture that failed at a group's first row: an error only if that row
  // turns out to be the first of its group in the whole input.
  struct CaptureError {
    uint32_t group;
    uint32_t row;  // in the chunk
    std::string message;
  };
  std::vector<CaptureError> captureErrors;
  // Grouped here, or to be folded row by row in the partitions (few keys
  // repeat in it): see few_repeats().
  bool byRows = false;
  // The rows that passed WHERE, in order, and the hash of each one's keys.
  // The keys are the row's own values when they are its columns, else
  // rowKeys holds them (width per row, for every row).
  std::vector<uint32_t> passing;
  std::vector<uint64_t> rowHash;
  bool keysInRow = false;
  std::vector<Slot> rowKeys;
  size_t keyWidth = 0;
  // Where rows fold one by one in the partitions: each passing row's
  // aggregate inputs, made here on the chunk's worker (inputsStride per row,
  // for every row), so that the partition only folds them, followed by the
  // sort keys of the calls that look their DISTINCT values up by one (one
  // per call, where any call does); a row whose inputs failed here is
  // evaluated again there, to fail in its place.
  std::vector<Slot> rowInputs;
  std::vector<uint8_t> inputsReady;
  size_t inputsStride = 0;
  // What each partition takes, in one array, partition after partition:
  // partition p's groups (or passing rows) are partOrder[partStart[p],
  // partStart[p + 1]), in input order, with their hashes.
  std::vector<uint32_t> partStart;
  std::vector<uint32_t> partOrder;
  std::vector<uint64_t> partHash;
  size_t progress = 0;  // the row being evaluated, for an out-of-memory failure

  // The first row that failed, if one did (its groups before it are good):
  // its place in the chunk, and whether the message names its line.
  bool failed = false;
  size_t failedAt = 0;
  uint64_t failedRow = 0;  // of the whole input, once known
  bool failedNamesLine = false;
  std::string error;

  bool done = false;   // grouped; under the queue's mutex
  size_t pending = 0;  // partitions still to join it; under the joiner's mutex

  // A block of lines split in place keeps each line's place and length
  // (place << 32 | length) instead of a value: a quarter of the bytes to
  // write, and to read again in the partitions. Its values stay empty.
  bool lineTable = false;
  std::vector<uint64_t> lineAt;
  Slot line_value(size_t r) const {
    return Slot::of_text(std::string_view(block.get() + (lineAt[r] >> 32), static_cast<uint32_t>(lineAt[r])), true);
  }
  // Row r's values: in values, or made in *scratch.
  const Slot *row(size_t r, Slot *scratch) const {
    if (!lineTable) return values.data() + r * width;
    *scratch = line_value(r);
    return scratch;
  }
  const Slot *row_keys(uint32_t r, Slot *scratch) const {
    return keysInRow ? row(r, scratch) : rowKeys.data() + r * keyWidth;
  }
  // Where row r's keys are held, and its first key's text: to ask for ahead.
  const void *key_place(uint32_t r) const {
    if (!keysInRow) return rowKeys.data() + r * keyWidth;
    return lineTable ? static_cast<const void *>(&lineAt[r]) : values.data() + r * width;
  }
  const char *key_text(uint32_t r) const {
    if (!keysInRow) return rowKeys[r * keyWidth].text.data();
    return lineTable ? block.get() + (lineAt[r] >> 32) : values[r * width].text.data();
  }

  size_t rows() const { return ofLines ? (lineTable ? lineAt.size() : values.size()) : lines.size(); }
  // The line of row r, once the chunk's place is known.
  int64_t line(size_t r) const {
    return ofLines ? firstLine + static_cast<int64_t>(r) + 1 : blockLines > 0 ? firstLine + lines[r] : lines[r];
  }
  size_t groups() const { return groupHash.size(); }
  // A value that outlives the row: a text of the row's source stays where it is.
  Slot keep(Slot v) {
    if (v.type != ValueType::Text || v.text.empty() || in_block(v.text)) return v;
    if (!texts) texts = std::make_unique<TextStore>();
    return Slot::of_text(texts->add(v.text), true);
  }
  void reset() {
    values.clear();
    lineTable = false;
    lineAt.clear();
    lines.clear();
    keys.clear();
    groupHash.clear();
    groupRow.clear();
    captures.clear();
    texts.reset();
    if (states) states->clear();
    captureErrors.clear();
    passing.clear();
    rowKeys.clear();
    rowInputs.clear();
    inputsReady.clear();
    rowHash.clear();
    partStart.clear();
    partOrder.clear();
    partHash.clear();
    failed = false;
    failedNamesLine = false;
    error.clear();
    done = false;
    pending = 0;
  }
};

inline std::vector<AggregateCall> copy_shapes(const std::vector<AggregateCall> &shapes) {
  std::vector<AggregateCall> out;
  for (const AggregateCall &c : shapes) out.push_back(c.shape());
  return out;
}

inline void take_lines(LineBlock b, NewlineMode newline, Chunk &c) {
  c.width = 1;
  c.ofLines = true;
  c.newline = newline;
  c.block = std::move(b.bytes);
  c.blockBytes = b.size + 1;  // with the room for a last line's NUL
  c.blockCapacity = 0;        // not to be read into again
}

// On the worker: the values of the lines of a block (gathered rows come
// with theirs).
inline void make_values(Chunk &c) {
  if (c.ofLines) {
    LineCursor cursor(c.block.get(), c.blockBytes - 1, c.newline);
    std::string_view line;
    c.lineTable = c.blockBytes <= UINT32_MAX;
    if (!c.lineTable) {
      while (cursor.next(&line)) c.values.push_back(Slot::of_text(line, true));
      return;
    }
    while (cursor.next(&line)) {
      c.lineAt.push_back(static_cast<uint64_t>(line.data() - c.block.get()) << 32 | line.size());
    }
    return;
  }
}

// What one thread groups with: its connection's plan and aggregates, its
// key orders and collators.
struct Grouper {
  Plan *plan = nullptr;
  Aggregates *aggregates = nullptr;
  std::unique_ptr<Aggregates> owned;
  std::vector<std::unique_ptr<CollationKey>> keys;
  std::vector<GroupColumn> columns;
  // A chunk's groups by their bytes, emptied for each chunk; before that,
  // the hashes of its first rows, for few_repeats().
  GroupIndex exact;
  // Kept from chunk to chunk: a row's key values, the aggregates' inputs, a
  // cursor per partition, a partition's key unpacked (two at once).
  std::vector<Slot> keyValues;
  std::vector<Slot> unpacked;
  std::vector<Slot> variantKey;
  std::vector<Slot> inputs;
  std::vector<uint32_t> cursor;
  // Per aggregate call whose DISTINCT values are told apart by their sort
  // keys (Aggregates::distinct_by_sort_keys): a collator of this thread's
  // own (null for the other calls), the sort keys of a row's inputs, and
  // the texts they point into.
  std::vector<std::unique_ptr<CollationKey>> callKeys;
  std::vector<Slot> sortKeys;
  std::vector<std::string> sortKeyTexts;
};

// Each variant's first row, the ordinal of the whole input's, in five bytes
// (rows up to 2^40): one of the largest arrays a grouping keeps.
class FirstRows {
 public:
  static constexpr uint64_t kMost = uint64_t{1} << 40;
  size_t size() const { return low_.size(); }
  void push_back(uint64_t row) {
    if (row >= kMost) throw std::bad_alloc();
    low_.push_back(static_cast<uint32_t>(row));
    high_.push_back(static_cast<uint8_t>(row >> 32));
  }
  uint64_t operator[](size_t v) const { return uint64_t{high_[v]} << 32 | low_[v]; }
  void release() {
    std::vector<uint32_t>().swap(low_);
    std::vector<uint8_t>().swap(high_);
  }

 private:
  std::vector<uint32_t> low_;
  std::vector<uint8_t> high_;
};

// The exact keys of one partition of their hashes, joined chunk after
// chunk: the variants of the statement's groups, each in the order of its
// first row, with the hash of its collation key.
struct Partition {
  GroupIndex index;  // by the hash of the bytes
  std::vector<uint64_t> keyHash;   // under the collations
  std::vector<uint8_t> shareOf;    // each variant's share, once every chunk is joined
  FirstRows firstRow;
  LargeVector<PackedSlot> keys;  // per variant, width each
  std::vector<Slot> captures;  // per variant, one per capture
  std::vector<std::pair<uint32_t, std::string>> captureErrors;  // (variant, message)
  std::unique_ptr<Aggregates> states;
  bool failed = false;  // out of memory
  // A row folded here failed (an aggregate's argument): its rows after it
  // are not folded.
  bool rowFailed = false;
  uint64_t failedRow = 0;
  std::string failedError;

  size_t size() const { return firstRow.size(); }
  // Variant v's key (width values) unpacked into out.
  const Slot *key(size_t v, size_t width, Slot *out) const {
    for (size_t i = 0; i < width; ++i) out[i] = keys[v * width + i].slot();
    return out;
  }
  // Once every chunk is joined, the variants are no more looked up by bytes.
  void release_lookup() { index = GroupIndex(); }
  // Once shared out, only the variants' keys, captures, capture errors and
  // first rows are read, and the states when the groups adopted them.
  void release_index(bool states_too) {
    std::vector<uint64_t>().swap(keyHash);
    std::vector<uint8_t>().swap(shareOf);
    if (states_too) states.reset();
  }
  Slot keep(Slot s) {
    if (s.type == ValueType::Text) s = Slot::of_text(add_text(s.text), true);
    return s;
  }

 private:
  // The texts, one after the other in blocks of ordinary pages: a partition
  // holds a share of the distinct texts, mostly less than a huge page.
  static constexpr size_t kTextBlock = size_t{256} << 10;
  std::string_view add_text(std::string_view t) {
    if (t.size() + 1 > room_) {
      const size_t n = std::max(kTextBlock, t.size() + 1);
      blocks_.emplace_back(new char[n]);
      at_ = blocks_.back().get();
      room_ = n;
    }
    char *out = at_;
    std::copy(t.begin(), t.end(), out);
    out[t.size()] = '\0';
    at_ += t.size() + 1;
    room_ -= t.size() + 1;
    return std::string_view(out, t.size());
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char *at_ = nullptr;
  size_t room_ = 0;
};

// The statement's groups whose collation keys hash into one share: each
// the variant of its first row, and the aggregates over all its variants.
// The hash index reads each group's hash from its first variant.
// Each group's first variant as (partition, variant) in five bytes, not
// eight: the partition in a byte of its own (there are at most 256).
class FirstVariants {
 public:
  size_t size() const { return variant_.size(); }
  void reserve(size_t n) {
    variant_.reserve(n);
    partition_.reserve(n);
  }
  void emplace_back(uint32_t p, uint32_t v) {
    partition_.push_back(static_cast<uint8_t>(p));
    variant_.push_back(v);
  }
  void set(size_t g, uint32_t p, uint32_t v) {
    partition_[g] = static_cast<uint8_t>(p);
    variant_[g] = v;
  }
  std::pair<uint32_t, uint32_t> operator[](size_t g) const { return {partition_[g], variant_[g]}; }

 private:
  std::vector<uint8_t> partition_;
  std::vector<uint32_t> variant_;
};

struct Share {
  GroupIndex index;
  FirstVariants first;  // each group's first variant: its first row's
  // min/max of a key column (see Aggregates::best_from_key): the groups
  // whose best is not their first variant's key, each with the best of
  // every such call (another spelling's key, viewed where it lies) and the
  // first row it came from.
  GroupIndex bestIndex;
  std::vector<uint32_t> bestGroup;
  std::vector<PackedSlot> best;
  std::vector<uint64_t> bestRow;
  size_t best_entry(size_t g) const {
    return bestIndex.find(best_hash(g), [&](size_t e) { return bestGroup[e] == g; });
  }
  static uint64_t best_hash(size_t g) { return (g + 1) * 0x9E3779B97F4A7C15ull; }
  // Null when the groups' states are those of their first variants (the
  // others joined into them), else the groups' own.
  std::unique_ptr<Aggregates> states;
  size_t size() const { return first.size(); }
};

}  // namespace tabulon::sql::pooled_grouping
