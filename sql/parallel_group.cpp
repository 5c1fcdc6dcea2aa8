#include "parallel_group.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>

#include "collated_groups.h"
#include "parallel_sort.h"
#include "statement_control.h"
#include "text_store.h"

namespace tabulon::sql {
namespace {

// A chunk of source rows, and the groups a worker made of them.
struct Chunk {
  // The rows, their texts in one block.
  size_t width = 0;
  std::unique_ptr<char[]> block;
  std::vector<Slot> values;
  std::vector<int64_t> lines;
  uint64_t firstRow = 0;  // of the whole input

  // The chunk's groups, in the order of their first row: the key and the
  // captures of that row, the aggregates' states over the chunk's rows.
  std::unique_ptr<CollatedGroups> groups;
  std::unique_ptr<Aggregates> states;
  std::vector<Slot> captures;  // per group, one per capture
  TextStore captureTexts;
  std::vector<uint32_t> groupRow;  // each group's first row, in the chunk
  // A capture that failed at a group's first row: an error only if that row
  // turns out to be the first of its group in the whole input.
  struct CaptureError {
    uint32_t group;
    std::string message;
  };
  std::vector<CaptureError> captureErrors;
  std::vector<std::vector<uint32_t>> parts;  // per partition, its groups in order

  // The first row that failed, if one did (its groups before it are good).
  bool failed = false;
  uint64_t failedRow = 0;
  std::string error;

  bool done = false;   // grouped; under the queue's mutex
  size_t pending = 0;  // partitions still to join it; under the joiner's mutex

  size_t rows() const { return lines.size(); }
  void release_rows() {
    block.reset();
    std::vector<Slot>().swap(values);
    std::vector<int64_t>().swap(lines);
  }
  void release_groups() {
    groups.reset();
    states.reset();
    std::vector<Slot>().swap(captures);
    captureTexts = TextStore();
    std::vector<uint32_t>().swap(groupRow);
    std::vector<std::vector<uint32_t>>().swap(parts);
  }
};

std::vector<AggregateCall> copy_shapes(const std::vector<AggregateCall> &shapes) {
  std::vector<AggregateCall> out;
  for (const AggregateCall &c : shapes) out.push_back(c.shape());
  return out;
}

std::unique_ptr<Chunk> copy_rows(const Batch &b, size_t from, size_t to, uint64_t firstRow) {
  auto c = std::make_unique<Chunk>();
  c->width = b.width;
  c->firstRow = firstRow;
  size_t bytes = 0;
  for (size_t i = from * b.width; i < to * b.width; ++i) {
    if (b.values[i].type == ValueType::Text) bytes += b.values[i].text.size() + 1;
  }
  c->block.reset(new char[bytes + 1]);
  c->values.reserve((to - from) * b.width);
  char *out = c->block.get();
  for (size_t i = from * b.width; i < to * b.width; ++i) {
    Slot s = b.values[i];
    if (s.type == ValueType::Text) {
      std::copy(s.text.begin(), s.text.end(), out);
      out[s.text.size()] = '\0';
      s = Slot::of_text(std::string_view(out, s.text.size()), true);
      out += s.text.size() + 1;
    }
    c->values.push_back(s);
  }
  c->lines.assign(b.lines.begin() + static_cast<std::ptrdiff_t>(from),
                  b.lines.begin() + static_cast<std::ptrdiff_t>(to));
  return c;
}

// What one thread groups with: its connection's plan and aggregates, its
// key orders and collators.
struct Grouper {
  Plan *plan = nullptr;
  Aggregates *aggregates = nullptr;
  std::unique_ptr<Aggregates> owned;
  std::vector<std::unique_ptr<CollationKey>> keys;
  std::vector<GroupColumn> columns;
};

// The statement's groups of one partition of the hashes, in the order of
// their first row.
struct Partition {
  GroupIndex index;
  std::vector<uint64_t> hashes;
  std::vector<uint64_t> firstRow;
  std::vector<Slot> keys;      // per group, width each
  std::vector<Slot> captures;  // per group, one per capture
  TextStore texts;
  std::unique_ptr<Aggregates> states;
  // The first error in input order this partition met: a capture at a
  // group's first row, or running out of memory.
  bool failed = false;
  uint64_t failedRow = UINT64_MAX;
  std::string error;

  size_t size() const { return hashes.size(); }
  Slot keep(Slot s) {
    if (s.type == ValueType::Text) s = Slot::of_text(texts.add(s.text), true);
    return s;
  }
};

class ParallelGroups : public GroupedRows {
 public:
  ParallelGroups(Plan &plan, Aggregates &aggregates, const std::vector<const CollationInfo *> &collations,
                 const GroupSortWorkers &workers)
      : plan_(plan), collations_(collations), workers_(workers), queue_(*workers.tasks),
        chunkRows_(std::max<size_t>(1, workers.chunk_rows)), width_(plan.grouping.keys.size()),
        nCaptures_(plan.grouping.captures.size()) {
    main_.plan = &plan;
    main_.aggregates = &aggregates;
    shapes_ = aggregates.shapes();
    parts_.resize(2 * queue_.workers());
    next_.assign(parts_.size(), 0);
    busy_.assign(parts_.size(), false);
  }
  ~ParallelGroups() override { finish(); }

  bool run(std::string *error) {
    if (!prepare(error)) return false;
    const bool ok = scan(error);
    finish();
    if (!ok) return false;
    if (!first_error(error)) return false;
    order_groups();
    return true;
  }

  size_t size() const override { return order_.size(); }
  const Slot *key(size_t k) const override {
    const auto &[p, g] = order_[k];
    return parts_[p].keys.data() + g * width_;
  }
  const Slot *captures(size_t k) const override {
    const auto &[p, g] = order_[k];
    return parts_[p].captures.data() + g * nCaptures_;
  }
  Slot result(size_t k, size_t i) override {
    const auto &[p, g] = order_[k];
    return parts_[p].states->result(g, i);
  }

 private:
  // A grouper per worker and one for the main connection, each with
  // collators of its own.
  bool prepare(std::string *error) {
    groupers_.resize(workers_.plans.size());
    for (size_t w = 0; w < groupers_.size(); ++w) {
      Grouper &g = groupers_[w];
      g.plan = workers_.plans[w];
      g.owned = std::make_unique<Aggregates>(std::move(g.plan->grouping.aggregates));
      g.aggregates = g.owned.get();
    }
    for (size_t w = 0; w <= groupers_.size(); ++w) {
      Grouper &g = w == groupers_.size() ? main_ : groupers_[w];
      for (size_t c = 0; c < width_; ++c) {
        TextOrder *order = g.plan->grouping.key_orders[c].get();
        if (!order->refresh(error)) return false;
        GroupColumn column{order, nullptr};
        if (collations_[c]) {
          g.keys.push_back(std::make_unique<CollationKey>());
          if (!g.keys.back()->open(*collations_[c], error)) return false;
          column.key = g.keys.back().get();
        }
        g.columns.push_back(column);
      }
    }
    for (Partition &p : parts_) p.states = std::make_unique<Aggregates>(copy_shapes(shapes_));
    return true;
  }

  Grouper &grouper(size_t w) { return w == SIZE_MAX ? main_ : groupers_[w]; }

  // ---- on the workers: a chunk's groups ----

  void group_chunk(Chunk &c, size_t w) {
    Grouper &gr = grouper(w);
    Plan &plan = *gr.plan;
    EvalContext ctx;
    std::vector<Slot> keys(width_);
    std::vector<Slot> inputs(2 * shapes_.size());
    size_t r = 0;
    try {
      c.groups = std::make_unique<CollatedGroups>(gr.columns);
      c.states = std::make_unique<Aggregates>(copy_shapes(shapes_));
      for (; r < c.rows(); ++r) {
        ctx.row = c.values.data() + r * c.width;
        if (!group_row(c, plan, gr, ctx, keys, inputs, r)) {
          c.failed = true;
          c.failedRow = c.firstRow + r;
          c.error = ctx.error + " (line " + std::to_string(c.lines[r]) + " of '" + plan_.source->name() + "')";
          break;
        }
      }
      c.release_rows();
      c.parts.resize(parts_.size());
      for (uint32_t k = 0; k < c.groups->size(); ++k) c.parts[partition(c.groups->hash(k))].push_back(k);
    } catch (const std::bad_alloc &) {
      c.failed = true;
      c.failedRow = c.firstRow + r;
      c.error = "out of memory";
      c.release_rows();
      c.release_groups();
      c.parts.assign(parts_.size(), {});
    }
  }

  // One row, as a single-threaded run folds it: WHERE, the keys, the
  // captures of a new group, the aggregates' arguments.
  bool group_row(Chunk &c, Plan &plan, Grouper &gr, EvalContext &ctx, std::vector<Slot> &keys,
                 std::vector<Slot> &inputs, size_t r) {
    if (plan.where) {
      Slot keep;
      if (!plan.where->eval(ctx, keep)) return false;
      if (truth(keep) != 1) return true;
    }
    Grouping &g = plan.grouping;
    for (size_t i = 0; i < width_; ++i) {
      if (!g.keys[i]->eval(ctx, keys[i])) return false;
    }
    size_t group;
    bool inserted;
    if (!c.groups->find_or_insert(keys.data(), &group, &inserted, &ctx.error)) return false;
    if (inserted) {
      c.states->add_group();
      c.groupRow.push_back(static_cast<uint32_t>(r));
      for (auto &capture : g.captures) {
        Slot v;
        if (!capture->eval(ctx, v)) {
          // Only the group's first row in the whole input evaluates it.
          c.captureErrors.push_back({static_cast<uint32_t>(group), ctx.error + " (line " +
                                                                       std::to_string(c.lines[r]) + " of '" +
                                                                       plan_.source->name() + "')"});
          ctx.error.clear();
          v = Slot::null();
        }
        if (v.type == ValueType::Text) v = Slot::of_text(c.captureTexts.add(v.text), true);
        c.captures.push_back(v);
      }
    }
    if (!gr.aggregates->inputs(ctx, inputs.data())) return false;
    return c.states->fold(group, inputs.data(), c.firstRow + r, &ctx.error);
  }

  size_t partition(uint64_t h) const { return static_cast<size_t>((h >> 40) % parts_.size()); }

  // ---- on the workers: joining chunks into the partitions, in order ----

  void join(Chunk &c, size_t p, size_t w) {
    Partition &part = parts_[p];
    if (part.failed) return;
    const std::vector<GroupColumn> &columns = grouper(w).columns;
    try {
      for (const uint32_t k : c.parts[p]) {
        const Slot *key = c.groups->key(k);
        const uint64_t h = c.groups->hash(k);
        size_t g = part.index.find(
            h, [&](size_t candidate) { return same_group(part.keys.data() + candidate * width_, key, columns); });
        if (g == SIZE_MAX) {
          g = part.size();
          const uint64_t row = c.firstRow + c.groupRow[k];
          for (const Chunk::CaptureError &e : c.captureErrors) {
            if (e.group == k && row < part.failedRow) {
              part.failed = true;
              part.failedRow = row;
              part.error = e.message;
            }
          }
          if (part.failed) return;
          part.hashes.push_back(h);
          part.firstRow.push_back(row);
          for (size_t i = 0; i < width_; ++i) part.keys.push_back(part.keep(key[i]));
          for (size_t i = 0; i < nCaptures_; ++i) part.captures.push_back(part.keep(c.captures[k * nCaptures_ + i]));
          part.states->add_group();
          part.index.insert(h, g);
        }
        part.states->join(g, *c.states, k);
      }
    } catch (const std::bad_alloc &) {
      part.failed = true;
      part.failedRow = c.firstRow;
      part.error = "out of memory";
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
      if (--c->pending == 0) c->release_groups();
    }
    busy_[p] = false;
    const bool all = closed_ && joined_ == ready_.size() * parts_.size();
    lock.unlock();
    if (all) queue_.finished(allJoined_);
  }

  // Hands a grouped chunk to the partitions.
  void hand_over(Chunk *c) {
    std::vector<size_t> start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c->pending = parts_.size();
      ready_.push_back(c);
      for (size_t p = 0; p < parts_.size(); ++p) {
        if (!busy_[p]) {
          busy_[p] = true;
          start.push_back(p);
        }
      }
    }
    for (const size_t p : start) queue_.push([this, p](size_t w) { drain(p, w); });
  }

  // ---- on the main connection ----

  void dispatch(std::unique_ptr<Chunk> chunk) {
    Chunk *c = chunk.get();
    inflight_.push_back(std::move(chunk));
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
        return;
      }
      count_rows_read(batch.rows());
      for (size_t from = 0; from < batch.rows(); from += chunkRows_) {
        const size_t to = std::min(batch.rows(), from + chunkRows_);
        dispatch(copy_rows(batch, from, to, rowsRead_));
        rowsRead_ += to - from;
      }
    }
  }

  // Reads and groups; the chunks are handed to the partitions in input
  // order, up to the first that failed.
  bool scan(std::string *error) {
    Batch batch;
    std::string readError;
    for (;;) {
      fill(batch, &readError);
      if (inflight_.empty()) break;
      if (interrupt_requested()) {
        *error = kInterruptedMessage;
        return false;
      }
      std::unique_ptr<Chunk> c = std::move(inflight_.front());
      inflight_.pop_front();
      queue_.await(c->done);
      hand_over(c.get());
      Chunk *handed = c.get();
      chunks_.push_back(std::move(c));
      if (handed->failed) {
        failedChunk_ = handed;
        return true;  // first_error() says which error comes first
      }
    }
    readError_ = readError;
    return true;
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
    bool all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      all = joined_ == ready_.size() * parts_.size();
    }
    if (all) queue_.finished(allJoined_);
    queue_.await(allJoined_);
  }

  // The error of the first failing row in input order, if any row failed.
  bool first_error(std::string *error) {
    uint64_t row = UINT64_MAX;
    const std::string *message = nullptr;
    for (const Partition &p : parts_) {
      if (p.failed && p.failedRow < row) {
        row = p.failedRow;
        message = &p.error;
      }
    }
    // A chunk's failing row: after a capture failing on that same row, which
    // a single-threaded run evaluates first.
    if (failedChunk_ && failedChunk_->failedRow < row) message = &failedChunk_->error;
    if (!message && !readError_.empty()) message = &readError_;
    if (!message) return true;
    *error = *message;
    return false;
  }

  // Every partition's groups are in the order of their first row: merged
  // by it.
  void order_groups() {
    size_t total = 0;
    for (const Partition &p : parts_) total += p.size();
    order_.reserve(total);
    std::vector<size_t> at(parts_.size(), 0);
    for (size_t n = 0; n < total; ++n) {
      size_t best = SIZE_MAX;
      uint64_t bestRow = UINT64_MAX;
      for (size_t p = 0; p < parts_.size(); ++p) {
        if (at[p] < parts_[p].size() && parts_[p].firstRow[at[p]] < bestRow) {
          bestRow = parts_[p].firstRow[at[p]];
          best = p;
        }
      }
      order_.emplace_back(best, at[best]++);
    }
  }

  Plan &plan_;
  const std::vector<const CollationInfo *> &collations_;
  const GroupSortWorkers &workers_;
  TaskQueue &queue_;
  const size_t chunkRows_;
  const size_t width_;
  const size_t nCaptures_;
  std::vector<AggregateCall> shapes_;
  Grouper main_;
  std::vector<Grouper> groupers_;
  std::vector<Partition> parts_;

  std::deque<std::unique_ptr<Chunk>> inflight_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // handed over, in input order
  Chunk *failedChunk_ = nullptr;                 // the last handed over, when a row of it failed
  uint64_t rowsRead_ = 0;
  bool eof_ = false;
  std::string readError_;
  std::atomic<bool> cancelled_{false};
  bool finished_ = false;

  // The joining: chunks handed over, how far each partition has joined
  // them, whether a drain runs for it.
  std::mutex mutex_;
  std::deque<Chunk *> ready_;
  std::vector<size_t> next_;
  std::vector<bool> busy_;
  size_t joined_ = 0;  // (chunk, partition) pairs
  bool closed_ = false;
  bool allJoined_ = false;  // under the queue's mutex

  std::vector<std::pair<size_t, size_t>> order_;  // (partition, group) by first row
};

}  // namespace

bool can_group_in_parallel(const Plan &plan, const Aggregates &aggregates, const GroupSortWorkers &workers) {
  return plan.source && !plan.grouping.keys.empty() && aggregates.joinable() && workers.tasks &&
         !workers.plans.empty();
}

std::unique_ptr<GroupedRows> group_in_parallel(Plan &plan, Aggregates &aggregates,
                                               const std::vector<const CollationInfo *> &collations,
                                               const GroupSortWorkers &workers, std::string *error) {
  auto groups = std::make_unique<ParallelGroups>(plan, aggregates, collations, workers);
  if (!groups->run(error)) return nullptr;
  return groups;
}

}  // namespace tabulon::sql
