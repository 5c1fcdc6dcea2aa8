#include "sql/exec/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "sql/common/ascii.h"
#include "sql/exec/executor.h"
#include "sql/exec/group/distinct_rows.h"
#include "sql/exec/pipeline/gathered_rows.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/source_chunk.h"
#include "sql/exec/order/parallel_order.h"
#include "sql/exec/order/sorter.h"
#include "sql/parallel/task_queue.h"
#include "sql/exec/pipeline/statement_control.h"
#include "sql/collation/text_order.h"
#include "sql/common/source_place.h"

namespace tabulon::sql {
namespace {

// A chunk of source rows and what a worker made of them. Chunks are made
// one after another here and written by different workers: a cache line
// each keeps those writes apart.
struct alignas(64) Chunk : SourceChunk {
  size_t linesSplit = 0;  // of a block of lines, once evaluated

  // The records of the rows that passed WHERE, in input order; a text views
  // the block when it is a source text, else its copy in results.
  std::vector<Slot> records;
  size_t recordWidth = 0;
  std::string results;
  size_t keptRows = 0;
  // DISTINCT: what the look-up of each kept record needs, made here.
  std::vector<DistinctRows::Hashes> hashes;
  size_t kept() const { return keptRows; }
  // ORDER BY: the records as the sort holds them, a small fixed record per
  // value, made here on the worker; the texts stay where they lie.
  LargeBlock<Held> held;

  // The first row that failed, if one did: the rows before it are good.
  // failedLine is the row's line (in the block, for a block of lines), or
  // 0 when the error names none.
  bool failed = false;
  std::string error;
  int64_t failedLine = 0;

  bool done = false;  // under the queue's mutex

  size_t rows() const { return lines.size(); }
  const Slot *row(size_t r) const { return values.data() + r * width; }
};

std::unique_ptr<Chunk> chunk_of_lines(LineBlock b, NewlineMode newline) {
  auto c = std::make_unique<Chunk>();
  c->width = 1;
  c->block = std::move(b.bytes);
  c->blockBytes = b.size + 1;  // with the room for a last line's NUL
  c->ofLines = true;
  c->newline = newline;
  return c;
}

// A chunk's rows one at a time: its copied rows, or the lines of its block.
class ChunkRows {
 public:
  explicit ChunkRows(Chunk &c) : c_(c), cursor_(c.block.get(), c.ofLines ? c.blockBytes - 1 : 0, c.newline) {}
  const Slot *next() {
    if (!c_.ofLines) return r_ < c_.rows() ? c_.row(r_++) : nullptr;
    std::string_view text;
    if (!cursor_.next(&text)) return nullptr;
    ++r_;
    line_.text = text;
    return &line_;
  }
  // The line the row last given starts on.
  int64_t line() const { return c_.ofLines ? static_cast<int64_t>(r_) : c_.lines[r_ - 1]; }
  size_t given() const { return r_; }

 private:
  Chunk &c_;
  LineCursor cursor_;
  size_t r_ = 0;
  Slot line_ = Slot::of_text(std::string_view(), true);
};

// One value of a kept record, copied unless it views the chunk's block.
struct Pending {
  size_t slot;
  size_t offset;
  size_t size;
};

void keep_record(Chunk &c, const std::vector<Slot> &record, std::vector<Pending> &pending) {
  for (const Slot &s : record) {
    if (s.type == ValueType::Text && !c.in_block(s.text)) {
      pending.push_back({c.records.size(), c.results.size(), s.text.size()});
      c.results.append(s.text.data(), s.text.size());
      c.results.push_back('\0');
      c.records.push_back(Slot::of_text(std::string_view(), true));
    } else {
      c.records.push_back(s);
    }
  }
  ++c.keptRows;
}

// The copies' views, once the results no longer grow.
void resolve(Chunk &c, const std::vector<Pending> &pending) {
  for (const Pending &p : pending) {
    if (p.slot < c.records.size()) {
      c.records[p.slot].text = std::string_view(c.results.data() + p.offset, p.size);
    }
  }
}

// What a worker does with a chunk: WHERE and the records, then for ORDER BY
// the records as the sort holds them, for DISTINCT their hashes. The source
// rows are let go once used.
// holdForSort: the records are made into held ones for a ParallelOrder;
// sourceName: the source as a message names it (a worker's plan has none).
void evaluate(Chunk &c, Plan &plan, const std::string &sourceName, DistinctRows::Hasher *hasher, bool holdForSort) {
  c.recordWidth = plan.record.size();
  EvalContext ctx;
  std::vector<Slot> record(plan.record.size());
  std::vector<Pending> pending;
  try {
    std::string parseError;
    const bool parsed = make_rows(c, plan.expansion.get(), sourceName, &parseError);
    ChunkRows rows(c);
    while ((ctx.row = rows.next()) != nullptr) {
      bool passes = true;
      const bool ok = row_passes(plan.where.get(), ctx, &passes) &&
                      (!passes || evaluate_all(plan.record, ctx, record.data()));
      if (ok && !passes) continue;
      if (!ok) {
        c.failed = true;
        c.error = ctx.error;
        c.failedLine = rows.line();
        break;
      }
      keep_record(c, record, pending);
      if (hasher) {
        DistinctRows::Hashes h;
        hasher->hash(record.data(), &h);
        c.hashes.push_back(h);
      }
    }
    c.linesSplit = c.blockLines > 0 ? c.blockLines : rows.given();
    if (!c.failed && !parsed) {
      // After its last row: the record that follows them failed, or the
      // join's expansion of the row that follows them.
      c.failed = true;
      c.error = std::move(parseError);
      c.failedLine = c.failedBlockLine;
    }
    resolve(c, pending);
    std::vector<Slot>().swap(c.values);
    std::vector<int64_t>().swap(c.lines);
    if (!c.failed && holdForSort) {
      c.held = allocate_large_block<Held>(c.records.size());
      for (size_t i = 0; i < c.records.size(); ++i) c.held[i] = hold(c.records[i]);
      std::vector<Slot>().swap(c.records);
    }
  } catch (const std::bad_alloc &) {
    // As a single-threaded run reports it: the statement fails, the rows
    // before stay handed.
    c.failed = true;
    c.error = "out of memory";
    c.failedLine = 0;
    c.records.resize(c.kept() * c.recordWidth);
    resolve(c, pending);
    c.held.reset();
  }
}

class ParallelRun {
 public:
  ParallelRun(Plan &plan, const std::vector<Plan *> &workers, WorkerPool &pool, size_t chunkRows,
              RowSink &sink)
      : plan_(plan), workers_(workers), pool_(pool), chunkRows_(std::max<size_t>(1, chunkRows)),
        window_(plan, sink), sorting_(!plan.order_by.empty()),
        blocks_(plan.source->line_blocks(chunkRows_ * kLineBlockBytesPerRow)),
        records_(plan.physical.records_parsed_on_workers ? plan.source->csv_blocks(chunkRows_ * kCsvBlockBytesPerRow)
                                                         : nullptr),
        queue_(pool) {
    if (plan.distinct) {
      // Records here are emitted as they come: none may wait for the end.
      distinct_ = std::make_unique<DistinctRows>(plan);
      distinct_->hold_all();
    }
    if (sorting_ && plan.physical.top_n) {
      SortBounds bounds;
      bounds.budget = plan.memory;
      bounds.temp_directory = plan.temp_directory;
      bounds.keep = static_cast<size_t>(plan.limit) + static_cast<size_t>(std::max<int64_t>(0, plan.offset));
      topN_ = std::make_unique<Sorter>(plan.record.size(), plan.order_by, plan.sort_run_rows, std::move(bounds));
    } else if (sorting_) {
      order_ = std::make_unique<ParallelOrder>(plan, workers, queue_, chunkRows_);
    }
  }
  // Chunks and sorts still queued are skipped; the queue, let go first,
  // waits for the workers, whose plans must be idle before the statement
  // lets them go.
  ~ParallelRun() {
    cancelled_ = true;
    if (order_) order_->cancel();
  }

  bool run(std::string *error) {
    if (distinct_ && !open_distinct(error)) return false;
    if (!scan(error)) return false;
    return !sorting_ || sort_and_emit(error);
  }

 private:
  // A stop asked for from outside (Ctrl-C), seen between chunks and rows.
  static bool interrupted(std::string *error) {
    *error = kInterruptedMessage;
    return false;
  }
  // DISTINCT's table, and when records can be hashed apart from it, a hasher
  // for each worker and one for the main connection.
  bool open_distinct(std::string *error) {
    if (!distinct_->open(error)) return false;
    if (!distinct_->hashes_apart()) return true;
    for (size_t w = 0; w <= workers_.size(); ++w) {
      hashers_.push_back(distinct_->hasher(error));
      if (!hashers_.back()) return false;
    }
    return true;
  }
  bool limit_reached() const { return window_.full(); }
  void emit(const Slot *record) { window_.emit(record); }

  void dispatch(std::unique_ptr<Chunk> chunk) {
    Chunk *c = chunk.get();
    inflight_.push_back(std::move(chunk));
    queue_.push([this, c](size_t w) {
      // SIZE_MAX: the main connection, helping while it waits.
      DistinctRows::Hasher *hasher = hashers_.empty() ? nullptr : hashers_[w == SIZE_MAX ? workers_.size() : w].get();
      if (!cancelled_) {
        evaluate(*c, w == SIZE_MAX ? plan_ : *workers_[w], plan_.source->name(), hasher, order_ != nullptr);
      }
      queue_.finished(c->done);
    });
  }

  // Reads while fewer than a few chunks per worker wait.
  void fill(Batch &batch, std::string *readError) {
    const size_t window = 4 * pool_.size();
    while (!eof_ && inflight_.size() < window) {
      if (blocks_) {
        LineBlock b;
        if (blocks_->next(&b, readError) <= 0) {
          eof_ = true;
          return;
        }
        dispatch(chunk_of_lines(std::move(b), blocks_->mode()));
        continue;
      }
      if (records_) {
        CsvBlock b;
        if (records_->next(&b, readError) <= 0) {
          eof_ = true;
          return;
        }
        auto c = std::make_unique<Chunk>();
        take_records(std::move(b), records_->format(), *c);
        dispatch(std::move(c));
        continue;
      }
      if (!plan_.source->next(batch, readError)) {
        eof_ = true;
        if (gathered_.rows() > 0) dispatch(take_gathered());
        return;
      }
      count_rows_read(batch.rows());
      gathered_.add_batch(batch, chunkRows_, plan_.used_columns, [this] { dispatch(take_gathered()); });
    }
  }

  // The rows gathered so far, as a chunk.
  std::unique_ptr<Chunk> take_gathered() {
    auto c = std::make_unique<Chunk>();
    gathered_.take(&c->width, &c->block, &c->blockBytes, &c->values, &c->lines);
    return c;
  }

  bool scan(std::string *error) {
    Batch batch;
    std::string readError;
    while (sorting_ || !limit_reached()) {
      fill(batch, &readError);
      if (inflight_.empty()) break;
      if (interrupt_requested()) return interrupted(error);
      std::unique_ptr<Chunk> c = std::move(inflight_.front());
      inflight_.pop_front();
      queue_.await(c->done);
      if (c->lines_in_block() || c->csv) count_rows_read(c->linesSplit);
      if (!sorting_) {
        for (size_t r = 0; r < c->kept() && !limit_reached(); ++r) {
          const Slot *record = c->records.data() + r * c->recordWidth;
          if (distinct_) {
            // Here, in input order: the first of equal rows is the one kept.
            bool first;
            if (r < c->hashes.size()) {
              if (r + kPrefetchAhead < c->hashes.size()) distinct_->prefetch(c->hashes[r + kPrefetchAhead]);
              if (!distinct_->first(record, c->hashes[r], &first, error)) return false;
            } else if (!distinct_->first(record, &first, error)) {
              return false;
            }
            if (!first) continue;
          }
          emit(record);
        }
        if (limit_reached()) return true;
      }
      if (c->failed) {
        *error = c->error;
        if (c->failedLine > 0) {
          const int64_t line = c->lines_in_block() ? linesBefore_ + c->failedLine : c->failedLine;
          *error += at_source_line(line, plan_.source->name());
        }
        return false;
      }
      linesBefore_ += static_cast<int64_t>(c->linesSplit);
      if (topN_) {
        // The sorter copies what it keeps.
        for (size_t r = 0; r < c->kept(); ++r) {
          if (!topN_->add(c->records.data() + r * c->recordWidth, error)) return false;
        }
      } else if (sorting_) {
        // The records are held by the sort; the chunk keeps their texts
        // until the sort has written them out.
        bool spilled;
        const size_t textBytes = c->blockBytes;
        if (!order_->add(std::move(c->held), c->kept(), textBytes, &spilled, error)) return false;
        if (spilled) {
          held_.clear();
        } else {
          held_.push_back(std::move(c));
        }
      }
    }
    if (!readError.empty()) {
      *error = readError;
      return false;
    }
    return true;
  }

  bool sort_and_emit(std::string *error) {
    return topN_ ? topN_->finish(window_, error) : order_->finish(window_, error);
  }

  Plan &plan_;
  const std::vector<Plan *> &workers_;
  WorkerPool &pool_;
  const size_t chunkRows_;
  RowWindow window_;
  const bool sorting_;
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<DistinctRows> distinct_;
  std::vector<std::unique_ptr<DistinctRows::Hasher>> hashers_;  // per worker, then the main connection's
  static constexpr size_t kPrefetchAhead = 8;
  std::deque<std::unique_ptr<Chunk>> inflight_;
  std::vector<std::unique_ptr<Chunk>> held_;  // ORDER BY: the chunks whose texts it holds
  std::unique_ptr<ParallelOrder> order_;
  std::unique_ptr<Sorter> topN_;  // or, for a LIMIT of few rows, the best of them
  // A source of lines read in blocks of them, or null: rows from next().
  std::unique_ptr<LineBlockReader> blocks_;
  // A source of CSV/TSV records cut into blocks of them, or null.
  std::unique_ptr<CsvBlockReader> records_;
  GatheredRows gathered_;  // else its rows, until a chunk's worth
  int64_t linesBefore_ = 0;  // lines of the blocks taken back
  TaskQueue queue_;  // last: let go first
  bool eof_ = false;
};

// What a worker's binding reads of the source: its columns.
class ColumnsOnly : public Source {
 public:
  explicit ColumnsOnly(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  const std::vector<std::string> &columns() const override { return columns_; }
  bool next(Batch &, std::string *) override { return false; }
  const std::string &name() const override { return name_; }

 private:
  std::vector<std::string> columns_;
  std::string name_;
};

}  // namespace

std::unique_ptr<Source> columns_only(const std::vector<std::string> &columns) {
  return std::make_unique<ColumnsOnly>(columns);
}

bool run_parallel(Plan &plan, const std::vector<Plan *> &workers, WorkerPool &pool,
                  size_t chunk_rows, RowSink &sink, std::string *error) {
  ParallelRun run(plan, workers, pool, chunk_rows, sink);
  return run.run(error);
}

}  // namespace tabulon::sql
