#include "sql/exec/group/parallel_group.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "sql/exec/group/collated_groups.h"
#include "sql/exec/group/parallel_group_parts.h"
#include "sql/exec/pipeline/gathered_rows.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/source_chunk.h"
#include "sql/source/line_blocks.h"
#include "sql/parallel/task_queue.h"
#include "sql/exec/pipeline/statement_control.h"
#include "sql/common/text_store.h"
#include "sql/common/source_place.h"

namespace tabulon::sql {
namespace {

using namespace pooled_grouping;

class ParallelGroups : public GroupedRows {
 public:
  ParallelGroups(Plan &plan, Aggregates &aggregates, const std::vector<const CollationInfo *> &collations,
                 const GroupSortWorkers &workers)
      : GroupedRows(aggregates.count()), plan_(plan), collations_(collations), workers_(workers),
        queue_(*workers.tasks),
        chunkRows_(std::max<size_t>(1, workers.chunk_rows)), width_(plan.grouping.keys.size()),
        nCaptures_(plan.grouping.captures.size()) {
    main_.plan = &plan;
    main_.aggregates = &aggregates;
    needInputs_ = aggregates.has_inputs();
    for (const AggregateCall &call : aggregates.calls()) {
      size_t column;
      if ((call.arg && !call.arg->column(&column)) || (call.separator && !call.separator->column(&column))) {
        inputsAreColumns_ = false;
      }
    }
    keysInRow_ = true;
    for (size_t i = 0; i < width_; ++i) {
      size_t column;
      keysInRow_ = keysInRow_ && plan.grouping.keys[i]->column(&column) && column == i;
    }
    shapes_ = aggregates.shapes();
    keepsBest_ = aggregates.keeps_best();
    // min/max of a key column: no state until a spelling's key beats the
    // group's (see Aggregates::best_from_key), joined from the spellings'
    // keys when the groups are shared out.
    for (size_t i = 0; i < aggregates.count(); ++i) {
      const AggregateCall &call = aggregates.calls()[i];
      const size_t c = plan.grouping.key_of_argument(call);
      if ((call.kind == AggKind::Min || call.kind == AggKind::Max) && c != SIZE_MAX) keyBests_.emplace_back(i, c);
    }
    // A group keeps its first variant's partition, and a variant its share,
    // in a byte.
    parts_.resize(std::min<size_t>(2 * queue_.workers(), 256));
    shares_.resize(parts_.size());
    next_.assign(parts_.size(), 0);
    busy_.assign(parts_.size(), false);
    bytes_.resize(width_);
    for (TextOrder &o : bytes_) byteColumns_.push_back(GroupColumn{&o, nullptr});
    // One group: its rows are dealt out to the partitions by the DISTINCT
    // argument's hash instead of the key's (the same for every row), so
    // that each partition holds its own part of the distinct values.
    spreadCall_ = plan.physical.spread_call;
    foldsInOrder_ = plan.physical.fold_rows_in_partitions;
    for (const CollationInfo *info : plan.physical.aggregate_collations) sortKeyed_ = sortKeyed_ || info;
    spreadColumns_.push_back(GroupColumn{&spreadOrder_, nullptr});
    if (spreading()) keyHash_ = group_hash(nullptr, byteColumns_);
  }
  ~ParallelGroups() override { finish(); }

  bool run(std::string *error) {
    if (!prepare(error)) return false;
    const bool ok = scan(error);
    finish();
    // Every chunk is joined: their rows are needed no more. Before the
    // shares of many groups take room again, what the workers' heaps kept
    // of the chunks goes back to the system (which costs some milliseconds:
    // not for a few groups).
    spare_.clear();
    ready_.clear();
    owned_.clear();
    size_t variants = 0;
    for (const Partition &p : parts_) variants += p.size();
    if (variants >= kTrimVariants) malloc_trim(0);
    if (!ok) return false;
    // The look-up by bytes is done with: its memory goes before the shares'.
    for (Partition &p : parts_) p.release_lookup();
    if (!share_groups(error)) return false;
    for (Partition &p : parts_) p.release_index(!adopt_);
    for (Share &q : shares_) q.index = GroupIndex();
    if (!first_error(error)) return false;
    try {
      order_groups();
    } catch (const std::bad_alloc &) {
      *error = "out of memory";
      return false;
    }
    return true;
  }

  // Read where the groups are, through one array of them by first row.
  size_t size() const override { return groups_; }
  const Slot *key(size_t k) const override {
    const auto [p, v] = shares_[order_[k].share].first[order_[k].group];
    return parts_[p].key(v, width_, shown_.data());
  }
  const Slot *captures(size_t k) const override {
    const auto [p, v] = shares_[order_[k].share].first[order_[k].group];
    return parts_[p].captures.data() + v * nCaptures_;
  }
  Slot result(size_t k, size_t i) override {
    const Placed &placed = order_[k];
    const KeyTexts shown{key(k), width_};
    Slot best;
    if (key_best(placed, i, shown.values, &best)) return best;
    if (!adopt_) return shares_[placed.share].states->result(placed.group, i, shown);
    const auto [p, v] = shares_[placed.share].first[placed.group];
    return parts_[p].states->result(v, i, shown);
  }
  // What the groups show lies all over the partitions: it is gathered in
  // order on the workers, a block of groups at a time, and handed out from
  // there, so that the handing out reads one array from start to end and
  // costs one block's room, whatever the number of groups.
  bool emit(GroupConsumer &consumer, std::string *error) override {
    const size_t stride = width_ + nCaptures_ + shapes_.size();
    std::vector<Slot> block(std::min(groups_, kEmitBlock) * stride);
    for (size_t start = 0; start < groups_ && !consumer.done(); start += kEmitBlock) {
      const size_t n = std::min(kEmitBlock, groups_ - start);
      const size_t pieces = std::min(queue_.workers() + 1, (n + kEmitPiece - 1) / kEmitPiece);
      queue_.run_all(pieces, [&](size_t t, size_t) {
        const size_t to = start + (t + 1) * n / pieces;
        for (size_t k = start + t * n / pieces; k < to; ++k) {
          if (k + kReadAhead < to) prefetch_group(k + kReadAhead);
          gather(k, block.data() + (k - start) * stride);
        }
      });
      for (size_t k = 0; k < n && !consumer.done(); ++k) {
        if (interrupt_requested()) {
          *error = kInterruptedMessage;
          return false;
        }
        const Slot *shown = block.data() + k * stride;
        if (!consumer.group(shown, shown + width_, shown + width_ + nCaptures_, error)) return false;
      }
    }
    return true;
  }


 private:
  // A grouper per worker and one for the main connection, each with
  // collators of its own.
  bool prepare(std::string *error) {
    // A file's lines reach the workers in blocks, split there.
    blocks_ = plan_.source->line_blocks(chunkRows_ * kLineBlockBytesPerRow);
    // A file's records likewise, parsed there.
    if (plan_.physical.records_parsed_on_workers) records_ = plan_.source->csv_blocks(chunkRows_ * kCsvBlockBytesPerRow);
    groupers_.resize(workers_.plans.size());
    for (size_t w = 0; w < groupers_.size(); ++w) {
      Grouper &g = groupers_[w];
      g.plan = workers_.plans[w];
      g.owned = std::make_unique<Aggregates>(std::move(g.plan->grouping.aggregates));
      g.aggregates = g.owned.get();
    }
    for (size_t w = 0; w <= groupers_.size(); ++w) {
      Grouper &g = w == groupers_.size() ? main_ : groupers_[w];
      std::vector<TextOrder *> orders;
      for (auto &o : g.plan->grouping.key_orders) {
        if (!o->refresh(error)) return false;
        orders.push_back(o.get());
      }
      if (!open_group_columns(orders, collations_, &g.keys, &g.columns, error)) return false;
      g.unpacked.resize(width_);
      g.variantKey.resize(width_);
      // A DISTINCT call's values under a collation are told apart by sort
      // keys made through this thread's collator: the connection that bound
      // the call compares through its own, which only its thread may use.
      g.callKeys.resize(shapes_.size());
      g.sortKeys.resize(shapes_.size());
      g.sortKeyTexts.resize(shapes_.size());
      for (size_t i = 0; i < shapes_.size(); ++i) {
        const CollationInfo *info = plan_.physical.aggregate_collations[i];
        if (!info) continue;
        g.callKeys[i] = std::make_unique<CollationKey>();
        if (!g.callKeys[i]->open(*info, error)) return false;
      }
    }
    shown_.resize(width_);
    for (Partition &p : parts_) p.states = states(kShareFirstGroups, kShareBlockShift);
    // A group's states are those of the variant that made it, the others
    // joined into them: each variant is in one share, so shares write apart.
    // Joining DISTINCT values writes to the table that holds them, which
    // would be shared: those groups get states of the share's own, unless
    // no group has a second variant (every key in byte order, the rows not
    // dealt out by value), so that nothing is joined. That is also where
    // the calls that fold in order run, whose states do not join.
    bool bytesOnly = true;
    for (const CollationInfo *info : collations_) bytesOnly = bytesOnly && !info;
    adopt_ = !main_.aggregates->keeps_distinct() || (bytesOnly && !spreading());
    if (!adopt_) {
      for (Share &q : shares_) q.states = states(kShareFirstGroups, kShareBlockShift);
    }
    return true;
  }

  // Each partition and share holds a part of the groups: their states in
  // blocks of ordinary pages, each touched only as far as it is filled (a
  // huge page would be cleared whole for a few of its groups).
  static constexpr size_t kShareFirstGroups = 1024;
  static constexpr size_t kTrimVariants = size_t{1} << 20;
  static constexpr unsigned kShareBlockShift = 13;

  static constexpr size_t kReadAhead = 8;
  static constexpr size_t kEmitBlock = size_t{1} << 14;
  static constexpr size_t kEmitPiece = 1024;

  void prefetch_group(size_t k) const {
    const Placed &placed = order_[k];
    const auto [p, v] = shares_[placed.share].first[placed.group];
    __builtin_prefetch(parts_[p].keys.data() + v * width_);
    if (adopt_) {
      parts_[p].states->prefetch(v);
    } else {
      shares_[placed.share].states->prefetch(placed.group);
    }
  }
  // Group k's key, captures and results into out.
  void gather(size_t k, Slot *out) {
    const Placed &placed = order_[k];
    const auto [p, v] = shares_[placed.share].first[placed.group];
    parts_[p].key(v, width_, out);
    std::copy_n(parts_[p].captures.data() + v * nCaptures_, nCaptures_, out + width_);
    Aggregates &states = adopt_ ? *parts_[p].states : *shares_[placed.share].states;
    const size_t g = adopt_ ? v : placed.group;
    for (size_t i = 0; i < shapes_.size(); ++i) {
      Slot &value = out[width_ + nCaptures_ + i];
      if (!key_best(placed, i, out, &value)) value = states.result(g, i, KeyTexts{out, width_});
    }
  }
  // A group in the order of first rows: that row, and where the group is.
  struct Placed {
    uint64_t row;
    uint32_t share;
    uint32_t group;
  };

  Grouper &grouper(size_t w) { return w == SIZE_MAX ? main_ : groupers_[w]; }

  // States of the statement's calls, a collated DISTINCT call's values held
  // as their sort keys, so that any thread folds and joins them.
  std::unique_ptr<Aggregates> sort_keyed(std::unique_ptr<Aggregates> made) const {
    made->distinct_by_sort_keys();
    for (const auto &[call, column] : keyBests_) made->best_from_key(call, column);
    return made;
  }
  std::unique_ptr<Aggregates> states(size_t firstGroups, unsigned blockShift) const {
    return sort_keyed(std::make_unique<Aggregates>(copy_shapes(shapes_), firstGroups, blockShift));
  }

  // The sort keys of a row's inputs (in) for the calls that tell their
  // DISTINCT values apart by one, made through gr's collators (valid until
  // gr's next call); null when no call does.
  const Slot *sort_keys(Grouper &gr, const Slot *in) {
    if (!sortKeyed_) return nullptr;
    for (size_t i = 0; i < shapes_.size(); ++i) {
      if (!gr.callKeys[i]) continue;
      const Slot &v = in[2 * i];
      if (v.type != ValueType::Text) {
        gr.sortKeys[i] = v;
        continue;
      }
      gr.callKeys[i]->sort_key(v.text, &gr.sortKeyTexts[i]);
      gr.sortKeys[i] = Slot::of_text(gr.sortKeyTexts[i], true);
    }
    return gr.sortKeys.data();
  }

  // ---- on the workers: a chunk's groups ----

  void group_chunk(Chunk &c, size_t w) {
    Grouper &gr = grouper(w);
    EvalContext ctx;
    c.progress = 0;
    try {
      std::string parseError;
      const bool parsed = make_rows(c, gr.plan->expansion.get(), plan_.source->name(), &parseError);
      make_values(c);
      if (!c.states) c.states = sort_keyed(std::make_unique<Aggregates>(copy_shapes(shapes_), chunkRows_));
      const size_t failing = key_rows(c, gr, ctx);
      if (failing < c.rows()) {
        c.failed = true;
        c.failedAt = failing;
        c.failedNamesLine = true;
        c.error = ctx.error;
        ctx.error.clear();
      } else if (!parsed) {
        // The record after the chunk's rows failed; its message has its line.
        c.failed = true;
        c.failedAt = c.rows();
        c.failedNamesLine = false;
        c.error = std::move(parseError);
      }
      // A sum (a list, a DISTINCT call's values) folds its group's rows one
      // by one in input order, in the partition the group lives in, so
      // that it overflows where one thread does.
      c.byRows = spreading() || foldsInOrder_ || few_repeats(c, gr);
      if (c.byRows) {
        sort_by_partition(c, gr, c.rowHash, c.passing.data());
      } else {
        group_passing(c, gr, ctx);
        sort_by_partition(c, gr, c.groupHash, nullptr);
      }
    } catch (const std::bad_alloc &) {
      c.failed = true;
      c.failedAt = c.progress;
      c.failedNamesLine = false;
      c.error = "out of memory";
      c.partStart.assign(parts_.size() + 1, 0);
      c.partOrder.clear();
      c.partHash.clear();
    }
  }

  // WHERE and the keys of each row, in input order, as a single-threaded
  // run evaluates them first: the rows that pass, their keys (kept) and the
  // hashes of their bytes. The first row that fails, or rows() when none did.
  size_t key_rows(Chunk &c, Grouper &gr, EvalContext &ctx) {
    Plan &plan = *gr.plan;
    Grouping &g = plan.grouping;
    std::vector<Slot> &keys = gr.keyValues;
    keys.resize(width_);
    c.keyWidth = width_;
    c.keysInRow = keysInRow_ && c.width == width_;
    if (!c.keysInRow) c.rowKeys.resize(c.rows() * width_);
    gr.inputs.resize(2 * shapes_.size());
    // Rows fold one by one in the partitions: their inputs (and sort keys)
    // are made here, on every chunk's worker, not there (a query with no
    // GROUP BY key whose rows are not dealt out has one partition only).
    // Rows dealt out by a value of plain columns are cheaper to read again
    // there than to keep here.
    const bool inputsHere =
        needInputs_ && (foldsInOrder_ || (spreading() && (sortKeyed_ || !inputsAreColumns_)));
    c.inputsStride = inputsHere ? gr.inputs.size() + (sortKeyed_ ? shapes_.size() : 0) : 0;
    if (inputsHere) {
      c.rowInputs.resize(c.rows() * c.inputsStride);
      c.inputsReady.assign(c.rows(), 0);
    }
    for (size_t r = 0; r < c.rows(); ++r) {
      c.progress = r;
      Slot current;
      ctx.row = c.row(r, &current);
      bool passes;
      if (!row_passes(plan.where.get(), ctx, &passes)) return r;
      if (!passes) continue;
      if (!evaluate_all(g.keys, ctx, keys.data())) return r;
      c.passing.push_back(static_cast<uint32_t>(r));
      if (!spreading()) {
        c.rowHash.push_back(group_hash(keys.data(), byteColumns_));
        // Kept before anything else is evaluated.
        if (!c.keysInRow) {
          for (size_t i = 0; i < width_; ++i) c.rowKeys[r * width_ + i] = c.keep(keys[i]);
        }
      }
      // A row whose inputs fail here is evaluated again in the partition
      // folding it, and fails there, after the captures of its group's first
      // row, as on one thread.
      const bool evaluated = inputsHere || spreading();
      const bool made = evaluated && gr.aggregates->inputs(ctx, gr.inputs.data());
      if (evaluated && !made) ctx.error.clear();
      const bool ready = made && inputsHere;
      const Slot *sortKeys = ready ? sort_keys(gr, gr.inputs.data()) : nullptr;
      if (ready) {
        Slot *out = c.rowInputs.data() + r * c.inputsStride;
        for (size_t i = 0; i < gr.inputs.size(); ++i) out[i] = c.keep(gr.inputs[i]);
        for (size_t i = 0; sortKeys && i < shapes_.size(); ++i) out[gr.inputs.size() + i] = c.keep(sortKeys[i]);
        c.inputsReady[r] = 1;
      }
      if (spreading()) {
        // Dealt out by the value (its sort key under a collation): a failed
        // input goes where NULL goes.
        Slot value = Slot::null();
        if (made) value = sortKeys && gr.callKeys[spreadCall_] ? sortKeys[spreadCall_] : gr.inputs[2 * spreadCall_];
        c.rowHash.push_back(group_hash(&value, spreadColumns_));
      }
    }
    return c.rows();
  }

  // Whether few of the chunk's first rows repeat a key of the rows before
  // them (by hash alone: this only chooses the way). Its rows then go to
  // the partitions one by one: grouping them here first would fold next to
  // nothing and cost a look-up each.
  static constexpr size_t kSampleRows = 512;
  bool few_repeats(Chunk &c, Grouper &gr) {
    const size_t n = std::min(c.passing.size(), kSampleRows);
    gr.exact.clear();
    size_t distinct = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t h = c.rowHash[i];
      if (gr.exact.find(h, [&](size_t k) { return c.rowHash[k] == h; }) != SIZE_MAX) continue;
      gr.exact.insert(h, i);
      ++distinct;
    }
    return n != 0 && distinct * 4 > n * 3;
  }

  // The passing rows grouped in the chunk by their exact keys, in input
  // order: the captures at each group's first row, the aggregates' inputs
  // folded. Stops at the first row that fails, which then fails the chunk.
  void group_passing(Chunk &c, Grouper &gr, EvalContext &ctx) {
    gr.exact.clear();
    Grouping &g = gr.plan->grouping;
    std::vector<Slot> &inputs = gr.inputs;
    inputs.resize(2 * shapes_.size());
    for (size_t i = 0; i < c.passing.size(); ++i) {
      const uint32_t r = c.passing[i];
      c.progress = r;
      Slot current;
      ctx.row = c.row(r, &current);
      const Slot *key = c.row_keys(r, &current);
      const uint64_t h = c.rowHash[i];
      size_t group = gr.exact.find(
          h, [&](size_t k) { return same_group(c.keys.data() + k * width_, key, byteColumns_); });
      if (group == SIZE_MAX) {
        group = c.groups();
        c.keys.insert(c.keys.end(), key, key + width_);
        c.groupHash.push_back(h);
        c.groupRow.push_back(r);
        gr.exact.insert(h, group);
        c.states->add_group();
        for (auto &capture : g.captures) {
          Slot v;
          if (!capture->eval(ctx, v)) {
            // Only the group's first row in the whole input evaluates it.
            c.captureErrors.push_back({static_cast<uint32_t>(group), r, ctx.error});
            ctx.error.clear();
            v = Slot::null();
          }
          c.captures.push_back(c.keep(v));
        }
      }
      // Rows are told apart in input order by their chunk's place and theirs.
      if ((needInputs_ && !gr.aggregates->inputs(ctx, inputs.data())) ||
          !c.states->fold(group, inputs.data(), (uint64_t{c.seq} << 32) | r, &ctx.error,
                          KeyTexts{c.keys.data() + group * width_, width_}, sort_keys(gr, inputs.data()))) {
        c.failed = true;
        c.failedAt = r;
        c.failedNamesLine = true;
        c.error = ctx.error;
        return;
      }
    }
  }

  size_t partition(uint64_t h) const { return static_cast<size_t>((h >> 40) % parts_.size()); }

  // What the partitions take of the chunk, each partition's in input order,
  // in one array: a partition then reads its part from start to end. Its
  // groups, or (with rows) its passing rows one by one.
  void sort_by_partition(Chunk &c, Grouper &gr, const std::vector<uint64_t> &hashes, const uint32_t *rows) {
    const size_t n = hashes.size();
    c.partStart.assign(parts_.size() + 1, 0);
    for (const uint64_t h : hashes) ++c.partStart[partition(h) + 1];
    for (size_t p = 0; p < parts_.size(); ++p) c.partStart[p + 1] += c.partStart[p];
    gr.cursor.assign(c.partStart.begin(), c.partStart.end() - 1);
    c.partOrder.resize(n);
    c.partHash.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = gr.cursor[partition(hashes[i])]++;
      c.partOrder[at] = rows ? rows[i] : static_cast<uint32_t>(i);
      c.partHash[at] = hashes[i];
    }
  }

  // ---- on the workers: joining chunks into the partitions, in order ----

  // A chunk's part of partition p into its variants: its groups' states
  // joined, or its rows folded. A new variant gets the hash of its
  // collation key here, through this thread's collators, once for all its
  // rows; made of a row, it gets that row's captures here too.
  void join(Chunk &c, size_t p, size_t w) {
    Partition &part = parts_[p];
    if (part.failed || part.rowFailed) return;
    Grouper &gr = grouper(w);
    const size_t from = c.partStart[p];
    const size_t to = c.partStart[p + 1];
    EvalContext ctx;
    gr.inputs.resize(2 * shapes_.size());
    // The capture errors are in the order of their groups, as a part is.
    size_t nextError = 0;
    try {
      for (size_t j = from; j < to; ++j) {
        prefetch_ahead(c, part, j, to);
        const uint32_t k = c.partOrder[j];  // a row, or a group
        // Dealt out by their DISTINCT values, the rows of the one group still
        // make one variant in each partition.
        const uint64_t h = spreading() ? keyHash_ : c.partHash[j];
        Slot scratch;
        const Slot *key = c.byRows ? c.row_keys(k, &scratch) : c.keys.data() + k * width_;
        const uint32_t row = c.byRows ? k : c.groupRow[k];
        size_t v = part.index.find(h, [&](size_t candidate) {
          return same_group(part.key(candidate, width_, gr.unpacked.data()), key, byteColumns_);
        });
        if (v == SIZE_MAX) {
          v = part.size();
          part.keyHash.push_back(group_hash(key, gr.columns));
          part.firstRow.push_back(c.firstRow + row);
          for (size_t i = 0; i < width_; ++i) part.keys.push_back(PackedSlot::of(part.keep(key[i])));
          if (c.byRows) {
            capture_row(c, part, gr, ctx, row, v);
          } else {
            for (size_t i = 0; i < nCaptures_; ++i) part.captures.push_back(part.keep(c.captures[k * nCaptures_ + i]));
            while (nextError < c.captureErrors.size() && c.captureErrors[nextError].group < k) ++nextError;
            if (nextError < c.captureErrors.size() && c.captureErrors[nextError].group == k) {
              part.captureErrors.emplace_back(static_cast<uint32_t>(v), c.captureErrors[nextError].message);
            }
          }
          part.states->add_group();
          part.index.insert(h, v);
        }
        // The chunk goes once joined: its texts are copied, or viewed in the
        // variant's key.
        const KeyTexts variantKey =
            keepsBest_ ? KeyTexts{part.key(v, width_, gr.variantKey.data()), width_} : KeyTexts{};
        if (!c.byRows) {
          part.states->join(v, *c.states, k, false, TextHold::Copy, variantKey);
          continue;
        }
        Slot current;
        ctx.row = c.row(row, &current);
        const bool ready = !c.inputsReady.empty() && c.inputsReady[row];
        const Slot *in = ready ? c.rowInputs.data() + row * c.inputsStride : gr.inputs.data();
        bool folded = !needInputs_ || ready || gr.aggregates->inputs(ctx, gr.inputs.data());
        if (folded) {
          const Slot *sortKeys = !sortKeyed_ ? nullptr : ready ? in + gr.inputs.size() : sort_keys(gr, in);
          folded = part.states->fold(v, in, (uint64_t{c.seq} << 32) | row, &ctx.error, variantKey, sortKeys);
        }
        if (!folded) {
          // The partition's rows after it no longer count.
          part.rowFailed = true;
          part.failedRow = c.firstRow + row;
          part.failedError = ctx.error + where(c, row);
          return;
        }
      }
    } catch (const std::bad_alloc &) {
      part.failed = true;
    }
  }

  // The captures of a variant made of one row, as a group's first row
  // evaluates them.
  void capture_row(Chunk &c, Partition &part, Grouper &gr, EvalContext &ctx, uint32_t row, size_t v) {
    Slot current;
    ctx.row = c.row(row, &current);
    for (auto &capture : gr.plan->grouping.captures) {
      Slot value;
      if (!capture->eval(ctx, value)) {
        part.captureErrors.emplace_back(static_cast<uint32_t>(v), ctx.error + where(c, row));
        ctx.error.clear();
        value = Slot::null();
      }
      part.captures.push_back(part.keep(value));
    }
  }

  // A part is read in order, but its keys and their texts lie apart, and
  // the partition's buckets, variants and states anywhere: asking for each
  // some entries ahead, as soon as where it lies is known, lets the
  // look-ups wait for several at once.
  static constexpr size_t kPrefetchAhead = 4;
  void prefetch_ahead(const Chunk &c, Partition &part, size_t j, size_t to) const {
    if (width_ == 0) return;
    auto place = [&](size_t at) -> const void * {
      return c.byRows ? c.key_place(c.partOrder[at]) : c.keys.data() + c.partOrder[at] * width_;
    };
    auto text = [&](size_t at) {
      return c.byRows ? c.key_text(c.partOrder[at]) : c.keys[c.partOrder[at] * width_].text.data();
    };
    if (j + 3 * kPrefetchAhead < to) __builtin_prefetch(place(j + 3 * kPrefetchAhead));
    if (j + 2 * kPrefetchAhead < to) {
      part.index.prefetch(c.partHash[j + 2 * kPrefetchAhead]);
      __builtin_prefetch(text(j + 2 * kPrefetchAhead));
    }
    if (j + kPrefetchAhead < to) {
      const size_t v = part.index.likely(c.partHash[j + kPrefetchAhead]);
      if (v != SIZE_MAX) {
        __builtin_prefetch(part.keys.data() + v * width_);
        part.states->prefetch(v);
      }
    }
    if (j + kPrefetchAhead / 2 < to) {
      const size_t v = part.index.likely(c.partHash[j + kPrefetchAhead / 2]);
      if (v != SIZE_MAX) __builtin_prefetch(part.keys[v * width_].text);
    }
  }

  // Joins, for partition p, every chunk handed over and not yet joined.
  void drain(size_t p, size_t w) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_[p] < ready_.size()) {
      Chunk *c = ready_[next_[p]];
      lock.unlock();
      join(*c, p, w);
      lock.lock();
      ++next_[p];
      ++joined_;
      if (--c->pending == 0) spare_.push_back(c);  // used again for a later chunk
      if (w == SIZE_MAX && next_[p] < ready_.size()) {
        // The main connection, helping while it waits: one chunk, so that
        // it goes back to reading soon; the rest stays queued.
        lock.unlock();
        queue_.push([this, p](size_t worker) { drain(p, worker); });
        return;
      }
    }
    busy_[p] = false;
    const bool all = closed_ && joined_ == ready_.size() * parts_.size();
    lock.unlock();
    if (all) queue_.finished(allJoined_);
  }

  // Hands a grouped chunk to the partitions.
  void hand_over(Chunk *c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c->pending = parts_.size();
      ready_.push_back(c);
    }
    start_drains(kDrainChunks);
  }

  // A drain for each idle partition with at least `chunks` chunks to join:
  // a few at a time, so that a task (and a wake-up) serves several.
  void start_drains(size_t chunks) {
    std::vector<size_t> start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t p = 0; p < parts_.size(); ++p) {
        if (!busy_[p] && ready_.size() >= next_[p] + chunks) {
          busy_[p] = true;
          start.push_back(p);
        }
      }
    }
    for (const size_t p : start) queue_.push([this, p](size_t w) { drain(p, w); });
  }
  static constexpr size_t kDrainChunks = 4;

  // ---- on the main connection ----

  // A chunk to read into: one every partition has joined, else a new one.
  Chunk *spare_chunk() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        Chunk *c = spare_.back();
        spare_.pop_back();
        c->reset();
        return c;
      }
    }
    owned_.push_back(std::make_unique<Chunk>());
    return owned_.back().get();
  }

  void dispatch(Chunk *c) {
    c->seq = chunksMade_++;
    inflight_.push_back(c);
    queue_.push([this, c](size_t w) {
      if (!cancelled_) group_chunk(*c, w);
      queue_.finished(c->done);
    });
  }

  void fill(Batch &batch, std::string *readError) {
    const size_t window = 4 * queue_.workers();
    while (!eof_ && inflight_.size() < window) {
      if (!plan_.source->next(batch, readError)) {
        eof_ = true;
        if (gathered_.rows() > 0) dispatch_gathered();
        return;
      }
      count_rows_read(batch.rows());
      gathered_.add_batch(batch, chunkRows_, plan_.used_columns, [this] { dispatch_gathered(); });
    }
  }

  // The rows gathered so far, as a chunk.
  void dispatch_gathered() {
    Chunk *c = spare_chunk();
    c->ofLines = false;
    c->blockCapacity = 0;
    gathered_.take(&c->width, &c->block, &c->blockBytes, &c->values, &c->lines);
    dispatch(c);
  }

  // The same for a source of lines, read in blocks that the workers split.
  void fill_lines(std::string *readError) {
    const size_t window = 4 * queue_.workers();
    while (!eof_ && inflight_.size() < window) {
      LineBlock b;
      const int got = blocks_->next(&b, readError);
      if (got <= 0) {
        eof_ = true;
        return;
      }
      Chunk *c = spare_chunk();
      take_lines(std::move(b), blocks_->mode(), *c);
      dispatch(c);
    }
  }

  // The same for a source of records, read in blocks that the workers parse.
  void fill_records(std::string *readError) {
    const size_t window = 4 * queue_.workers();
    while (!eof_ && inflight_.size() < window) {
      CsvBlock b;
      if (records_->next(&b, readError) <= 0) {
        eof_ = true;
        return;
      }
      Chunk *c = spare_chunk();
      take_records(std::move(b), records_->format(), *c);
      c->blockCapacity = 0;  // not to be read into again
      dispatch(c);
    }
  }

  // While a partition lags more chunks behind than the reading keeps in
  // flight, the main connection reads no further until the tasks queued so
  // far (the joins among them) have been taken, running them itself
  // meanwhile: the joins then keep up and few grouped chunks (their
  // blocks) wait.
  void keep_joins_up() {
    const size_t limit = 2 * queue_.workers();
    size_t behind = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t p = 0; p < parts_.size(); ++p) behind = std::max(behind, ready_.size() - next_[p]);
    }
    if (behind <= limit) return;
    bool reached = false;
    queue_.push([this, &reached](size_t) { queue_.finished(reached); });
    queue_.await(reached);
  }

  // Reads and groups; the chunks are handed to the partitions in input
  // order, up to the first that failed.
  bool scan(std::string *error) {
    Batch batch;
    std::string readError;
    for (;;) {
      keep_joins_up();
      if (blocks_) {
        fill_lines(&readError);
      } else if (records_) {
        fill_records(&readError);
      } else {
        fill(batch, &readError);
      }
      if (inflight_.empty()) break;
      if (interrupt_requested()) {
        *error = kInterruptedMessage;
        return false;
      }
      Chunk *c = inflight_.front();
      inflight_.pop_front();
      queue_.await(c->done);
      // Its place in the input, now that the chunks before it are known.
      c->firstRow = rowsRead_;
      c->firstLine = linesRead_;
      rowsRead_ += c->rows();
      if (c->ofLines) {
        linesRead_ += static_cast<int64_t>(c->rows());
        count_rows_read(c->rows());
      } else if (c->blockLines > 0) {
        // A join's rows made of a block of lines.
        linesRead_ += static_cast<int64_t>(c->blockLines);
        count_rows_read(c->blockLines);
      } else if (c->csv) {
        count_rows_read(c->rows());
      }
      for (Chunk::CaptureError &e : c->captureErrors) e.message += where(*c, e.row);
      if (c->failed) {
        // Kept aside, not used again: first_error() says which error comes first.
        failedChunk_ = std::make_unique<Chunk>();
        failedChunk_->failedRow = c->firstRow + c->failedAt;
        failedChunk_->error =
            c->error + (c->failedNamesLine    ? where(*c, c->failedAt)
                        : c->failedBlockLine ? at_source_line(c->firstLine + c->failedBlockLine, plan_.source->name())
                                             : std::string());
      }
      hand_over(c);
      if (failedChunk_) return true;
    }
    readError_ = readError;
    return true;
  }

  // Where a source row is, for a message.
  std::string where(const Chunk &c, size_t r) const {
    return at_source_line(c.line(r), plan_.source->name());
  }

  // Waits for every task that may still see this run.
  void finish() {
    cancelled_ = true;
    while (!inflight_.empty()) {
      queue_.await(inflight_.front()->done);
      inflight_.pop_front();
    }
    if (finished_) return;
    finished_ = true;
    start_drains(1);
    bool all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      all = joined_ == ready_.size() * parts_.size();
    }
    if (all) queue_.finished(allJoined_);
    queue_.await(allJoined_);
  }

  // A group's first row, its first variant's.
  uint64_t first_row(const Share &share, size_t g) const {
    const auto [p, v] = share.first[g];
    return parts_[p].firstRow[v];
  }

  // The share of a collation key's hash, by the bits that choose a
  // partition by the bytes' hash: in byte order the two hashes are one, and
  // a share then takes its groups from one partition.
  size_t share_of(uint64_t keyHash) const { return static_cast<size_t>((keyHash >> 40) % shares_.size()); }

  // The variants into the statement's groups, each share on a worker: in the
  // order of their first rows, a variant joins the group of an equal key
  // (the collations' compare callbacks say so), or makes one.
  bool share_groups(std::string *error) {
    for (const Partition &p : parts_) {
      if (p.failed) {
        *error = "out of memory";
        return false;
      }
    }
    try {
      // Each variant's share, and how many each share takes of each partition.
      shareCounts_.assign(parts_.size() * shares_.size(), 0);
      queue_.run_all(parts_.size(), [this](size_t p, size_t) {
        Partition &part = parts_[p];
        size_t *counts = shareCounts_.data() + p * shares_.size();
        part.shareOf.resize(part.size());
        for (size_t v = 0; v < part.size(); ++v) {
          const size_t q = share_of(part.keyHash[v]);
          part.shareOf[v] = static_cast<uint8_t>(q);
          ++counts[q];
        }
      });
      queue_.run_all(shares_.size(), [this](size_t q, size_t w) { share(q, w); });
    } catch (const std::bad_alloc &) {
      *error = "out of memory";
      return false;
    }
    return true;
  }

  // Joins are exact in any order, and collation equality is transitive:
  // variants are taken partition by partition, each group keeping the
  // variant with the earliest first row.
  void share(size_t q, size_t w) {
    Share &share = shares_[q];
    const std::vector<GroupColumn> &columns = grouper(w).columns;
    std::vector<Slot> mineKey(width_), theirKey(width_), firstKey(width_);
    TextOrder bytes;
    // At most a group per variant: room asked for once (the groups' array is
    // touched only as far as they reach).
    size_t variants = 0;
    for (size_t p = 0; p < parts_.size(); ++p) variants += shareCounts_[p * shares_.size() + q];
    share.first.reserve(variants);
    share.index.reserve(variants);
    for (uint32_t p = 0; p < parts_.size(); ++p) {
      Partition &part = parts_[p];
      // Each share reads every partition's variants in order and takes its
      // own (a list of them per share would cost as much as the share's
      // index).
      for (uint32_t v = 0; v < part.size(); ++v) {
        // The share's bucket of a variant ahead asked for.
        if (v + kPrefetchAhead < part.size() && part.shareOf[v + kPrefetchAhead] == q) {
          share.index.prefetch(part.keyHash[v + kPrefetchAhead]);
        }
        if (part.shareOf[v] != q) continue;
        const Slot *key = part.key(v, width_, mineKey.data());
        const uint64_t h = part.keyHash[v];
        const uint64_t row = part.firstRow[v];
        size_t g = share.index.find(h, [&](size_t candidate) {
          const auto &[cp, cv] = share.first[candidate];
          return same_group(parts_[cp].key(cv, width_, theirKey.data()), key, columns);
        });
        if (g == SIZE_MAX) {
          g = share.size();
          share.first.emplace_back(p, v);
          share.index.insert(h, g);
          if (adopt_) continue;
          share.states->add_group();
          share.states->join(g, *part.states, v, spreading(), TextHold::Copy, KeyTexts{key, width_});
          continue;
        }
        if (!keyBests_.empty()) join_key_bests(share, g, key, row, firstKey.data(), bytes);
        if (!adopt_) {
          share.states->join(g, *part.states, v, spreading(), TextHold::Copy, KeyTexts{key, width_});
          if (row < first_row(share, g)) share.first.set(g, p, v);
          continue;
        }
        // The group's states are its first variant's, the other joined into
        // them; the partitions' texts stay until the groups are read.
        const auto [fp, fv] = share.first[g];
        if (row < parts_[fp].firstRow[fv]) {
          part.states->join(v, *parts_[fp].states, fv, spreading(), TextHold::View);
          share.first.set(g, p, v);
        } else {
          parts_[fp].states->join(fv, *part.states, v, spreading(), TextHold::View);
        }
      }
    }
  }

  // Another spelling of group g, its key and first row, against the best of
  // each min/max of a key column: the group's first variant's key, or the
  // best kept. The better value wins, or the equal one of the earlier row;
  // when the group's first variant changes, the old key is kept as the best
  // wherever it still is one.
  // firstKey: room for width_ values, the caller's (shares are joined at once).
  void join_key_bests(Share &share, size_t g, const Slot *key, uint64_t row, Slot *firstKey, TextOrder &bytes) {
    const size_t n = keyBests_.size();
    const auto [fp, fv] = share.first[g];
    const uint64_t firstRow = parts_[fp].firstRow[fv];
    size_t e = share.best_entry(g);
    if (e == SIZE_MAX) parts_[fp].key(fv, width_, firstKey);
    // Whether theirs beats the best of call j.
    auto wins = [&](size_t j) {
      const auto [call, column] = keyBests_[j];
      const Slot theirs = key[column];
      if (theirs.is_null()) return false;
      const Slot mine = e == SIZE_MAX ? firstKey[column] : share.best[e * n + j].slot();
      const uint64_t myRow = e == SIZE_MAX ? firstRow : share.bestRow[e * n + j];
      if (mine.is_null()) return true;
      // min and max on the pool compare by bytes.
      const int c = compare_slots(theirs, mine, bytes);
      return (shapes_[call].kind == AggKind::Min ? c < 0 : c > 0) || (c == 0 && row < myRow);
    };
    bool any = row < firstRow;
    for (size_t j = 0; j < n && !any; ++j) any = wins(j);
    if (!any) return;
    if (e == SIZE_MAX) {
      e = share.bestGroup.size();
      share.bestGroup.push_back(static_cast<uint32_t>(g));
      for (size_t j = 0; j < n; ++j) {
        share.best.push_back(PackedSlot::of(firstKey[keyBests_[j].second]));
        share.bestRow.push_back(firstRow);
      }
      share.bestIndex.insert(Share::best_hash(g), e);
    }
    for (size_t j = 0; j < n; ++j) {
      if (!wins(j)) continue;
      share.best[e * n + j] = PackedSlot::of(key[keyBests_[j].second]);
      share.bestRow[e * n + j] = row;
    }
  }

  // Call i's result for the group at placed, shown: its key.
  bool key_best(const Placed &placed, size_t i, const Slot *shown, Slot *out) const {
    for (size_t j = 0; j < keyBests_.size(); ++j) {
      if (keyBests_[j].first != i) continue;
      const Share &share = shares_[placed.share];
      const size_t e = share.best_entry(placed.group);
      *out = e == SIZE_MAX ? shown[keyBests_[j].second] : share.best[e * keyBests_.size() + j].slot();
      return true;
    }
    return false;
  }

  // The error of the first failing row in input order, if any row failed: a
  // capture at a group's first row, a row of the last chunk handed over, or
  // the source after its last row.
  bool first_error(std::string *error) {
    uint64_t row = UINT64_MAX;
    const std::string *message = nullptr;
    for (const Share &q : shares_) {
      for (size_t g = 0; g < q.size(); ++g) {
        const Partition &part = parts_[q.first[g].first];
        if (part.captureErrors.empty() || first_row(q, g) >= row) continue;
        // In the order of their variants.
        const uint32_t v = q.first[g].second;
        const auto e = std::lower_bound(part.captureErrors.begin(), part.captureErrors.end(), v,
                                        [](const auto &entry, uint32_t x) { return entry.first < x; });
        if (e != part.captureErrors.end() && e->first == v) {
          row = first_row(q, g);
          message = &e->second;
        }
      }
    }
    // A failing row: after a capture failing on that same row, which a
    // single-threaded run evaluates first.
    for (const Partition &p : parts_) {
      if (p.rowFailed && p.failedRow < row) {
        row = p.failedRow;
        message = &p.failedError;
      }
    }
    if (failedChunk_ && failedChunk_->failedRow < row) message = &failedChunk_->error;
    if (!message && !readError_.empty()) message = &readError_;
    if (!message) return true;
    *error = *message;
    return false;
  }

  // The groups in the order of their first rows, all on the workers: each
  // share deals its groups into slices of the first rows' range, and each
  // slice is sorted by first row.
  void order_groups() {
    const size_t nShares = shares_.size();
    groups_ = 0;
    uint64_t rows = 1;  // past the last first row
    for (const Share &q : shares_) groups_ += q.size();
    for (const Partition &p : parts_) {
      for (size_t v = 0; v < p.firstRow.size(); ++v) rows = std::max(rows, p.firstRow[v] + 1);
    }
    const size_t slices = std::max<size_t>(1, std::min(groups_ / 4096, 4 * queue_.workers()));
    const uint64_t span = rows / slices + 1;  // first rows per slice
    auto slice_of = [&](uint64_t row) { return static_cast<size_t>(row / span); };
    // counts, then cursors: share q's next place in slice s at [q * slices + s].
    std::vector<size_t> at(nShares * slices, 0);
    queue_.run_all(nShares, [&](size_t q, size_t) {
      const Share &share = shares_[q];
      for (size_t g = 0; g < share.size(); ++g) ++at[q * slices + slice_of(first_row(share, g))];
    });
    std::vector<size_t> sliceStart(slices + 1, 0);
    for (size_t s = 0, place = 0; s < slices; ++s) {
      sliceStart[s] = place;
      for (size_t q = 0; q < nShares; ++q) {
        const size_t count = at[q * slices + s];
        at[q * slices + s] = place;
        place += count;
      }
      sliceStart[s + 1] = place;
    }
    // Filled on the workers, which first touch its pages.
    LargeBlock<Placed> order = allocate_large_block<Placed>(groups_);
    queue_.run_all(nShares, [&](size_t q, size_t) {
      const Share &share = shares_[q];
      for (uint32_t g = 0; g < share.size(); ++g) {
        const uint64_t r = first_row(share, g);
        order[at[q * slices + slice_of(r)]++] = Placed{r, static_cast<uint32_t>(q), g};
      }
    });
    queue_.run_all(slices, [&](size_t s, size_t) {
      std::sort(order.get() + sliceStart[s], order.get() + sliceStart[s + 1],
                [](const Placed &a, const Placed &b) { return a.row < b.row; });
    });
    order_ = std::move(order);
    // Read no more: the groups are read through order_ and their first variants.
    for (Partition &p : parts_) p.firstRow.release();
  }

  Plan &plan_;
  const std::vector<const CollationInfo *> &collations_;
  const GroupSortWorkers &workers_;
  TaskQueue &queue_;
  const size_t chunkRows_;
  const size_t width_;
  const size_t nCaptures_;
  std::vector<AggregateCall> shapes_;
  bool needInputs_ = false;  // whether any aggregate takes an argument
  bool inputsAreColumns_ = true;  // every argument and separator a column of the row
  bool keepsBest_ = false;   // min/max: folding and joining read the variant's key
  std::vector<std::pair<size_t, size_t>> keyBests_;  // (call, key column): min/max of a key column
  bool keysInRow_ = false;   // whether key i is column i of a row
  Grouper main_;
  std::vector<Grouper> groupers_;
  std::vector<Partition> parts_;
  std::vector<Share> shares_;
  std::vector<size_t> shareCounts_;  // [p * shares + q]: partition p's variants in share q
  std::vector<TextOrder> bytes_;  // byte order for each key column
  std::vector<GroupColumn> byteColumns_;
  // The DISTINCT call whose argument deals out the rows of the one group,
  // or SIZE_MAX; its argument's byte order.
  size_t spreadCall_ = SIZE_MAX;
  bool foldsInOrder_ = false;  // every chunk's rows go to the partitions one by one
  bool sortKeyed_ = false;     // some call tells its DISTINCT values apart by sort key
  TextOrder spreadOrder_;
  std::vector<GroupColumn> spreadColumns_;
  uint64_t keyHash_ = 0;  // of the one group's (empty) key
  bool spreading() const { return spreadCall_ != SIZE_MAX; }

  std::vector<std::unique_ptr<Chunk>> owned_;  // every chunk made
  std::deque<Chunk *> inflight_;
  std::unique_ptr<Chunk> failedChunk_;  // the failing row of the last chunk handed over
  uint64_t rowsRead_ = 0;
  int64_t linesRead_ = 0;
  size_t chunksMade_ = 0;
  std::unique_ptr<LineBlockReader> blocks_;  // for a source of lines, else null
  std::unique_ptr<CsvBlockReader> records_;  // for a source of records parsed on the workers, else null
  GatheredRows gathered_;                    // else its rows, until a chunk's worth
  bool eof_ = false;
  std::string readError_;
  std::atomic<bool> cancelled_{false};
  bool finished_ = false;

  // The joining: chunks handed over, how far each partition has joined
  // them, whether a drain runs for it.
  std::mutex mutex_;
  std::deque<Chunk *> ready_;
  std::vector<Chunk *> spare_;  // joined, to be used again
  std::vector<size_t> next_;
  std::vector<bool> busy_;
  size_t joined_ = 0;  // (chunk, partition) pairs
  bool closed_ = false;
  bool allJoined_ = false;  // under the queue's mutex

  size_t groups_ = 0;
  LargeBlock<Placed> order_;  // the groups by first row
  mutable std::vector<Slot> shown_;  // key()'s
  bool adopt_ = false;        // the groups' states are their first variants' (see prepare)
};

}  // namespace

bool GroupedRows::emit(GroupConsumer &consumer, std::string *error) {
  std::vector<Slot> results(aggregates_);
  for (size_t k = 0; k < size() && !consumer.done(); ++k) {
    if (interrupt_requested()) {
      *error = kInterruptedMessage;
      return false;
    }
    for (size_t i = 0; i < results.size(); ++i) results[i] = result(k, i);
    if (!consumer.group(key(k), captures(k), results.data(), error)) return false;
  }
  return true;
}

std::unique_ptr<GroupedRows> group_in_parallel(Plan &plan, Aggregates &aggregates,
                                               const std::vector<const CollationInfo *> &collations,
                                               const GroupSortWorkers &workers, std::string *error) {
  auto groups = std::make_unique<ParallelGroups>(plan, aggregates, collations, workers);
  if (!groups->run(error)) return nullptr;
  return groups;
}

}  // namespace tabulon::sql
