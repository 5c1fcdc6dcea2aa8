#include "sql/exec/scan.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>

#include "sql/common/source_place.h"
#include "sql/exec/group/group_by.h"
#include "sql/exec/pipeline/gathered_rows.h"
#include "sql/exec/pipeline/row_step.h"
#include "sql/exec/pipeline/source_chunk.h"
#include "sql/exec/pipeline/statement_control.h"
#include "sql/exec/record_consumer.h"
#include "sql/exec/scan_chunk.h"
#include "sql/parallel/task_queue.h"

namespace tabulon::sql {
namespace {

// A batch's rows one at a time, for the row loop.
class BatchRows {
 public:
  explicit BatchRows(const Batch &b)
      : values_(b.values.data()), width_(b.width), lines_(b.lines.data()), rows_(b.rows()) {}
  bool next(const Slot **row) {
    if (r_ == rows_) return false;
    *row = values_ + r_++ * width_;
    return true;
  }
  int64_t line() const { return lines_[r_ - 1]; }
  size_t given() const { return r_; }

 private:
  const Slot *values_;
  size_t width_;
  const int64_t *lines_;
  size_t rows_;
  size_t r_ = 0;
};

// A chunk's rows one at a time: its copied rows, or the lines of its block.
class ChunkRows {
 public:
  explicit ChunkRows(ScanChunk &c) : c_(c), cursor_(c.block.get(), c.ofLines ? c.blockBytes - 1 : 0, c.newline) {}
  bool next(const Slot **row) {
    if (!c_.ofLines) {
      if (r_ == c_.rows()) return false;
      *row = c_.row(r_++);
      return true;
    }
    std::string_view text;
    if (!cursor_.next(&text)) return false;
    ++r_;
    line_.text = text;
    *row = &line_;
    return true;
  }
  // The line the row last given starts on (in the block, for lines).
  int64_t line() const { return c_.ofLines ? static_cast<int64_t>(r_) : c_.lines[r_ - 1]; }
  size_t given() const { return r_; }

 private:
  ScanChunk &c_;
  LineCursor cursor_;
  size_t r_ = 0;
  Slot line_ = Slot::of_text(std::string_view(), true);
};

std::unique_ptr<ScanChunk> chunk_of_lines(LineBlock b, NewlineMode newline) {
  auto c = std::make_unique<ScanChunk>();
  c->width = 1;
  c->block = std::move(b.bytes);
  c->blockBytes = b.size + 1;  // with the room for a last line's NUL
  c->ofLines = true;
  c->newline = newline;
  return c;
}

// One value of a kept record, copied unless it views the chunk's block.
struct Pending {
  size_t slot;
  size_t offset;
  size_t size;
};

void keep_record(ScanChunk &c, const std::vector<Slot> &record, std::vector<Pending> &pending) {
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
void resolve(ScanChunk &c, const std::vector<Pending> &pending) {
  for (const Pending &p : pending) {
    if (p.slot < c.records.size()) {
      c.records[p.slot].text = std::string_view(c.results.data() + p.offset, p.size);
    }
  }
}

// What a worker does with a chunk: the row loop, keeping each record, then
// for ORDER BY the records as the sort holds them, for DISTINCT their
// hashes. The source rows are let go once used.
// sourceName: the source as a message names it (a worker's plan has none).
void evaluate(ScanChunk &c, Plan &plan, const std::string &sourceName, DistinctRows::Hasher *hasher,
              bool holdForSort) {
  c.recordWidth = plan.record.size();
  EvalContext ctx;
  std::vector<Slot> record(plan.record.size());
  std::vector<Pending> pending;
  try {
    std::string parseError;
    const bool parsed = make_rows(c, plan.expansion.get(), sourceName, &parseError);
    ChunkRows rows(c);
    const RowNext end = run_rows(rows, plan.where.get(), ctx, [&](int64_t) {
      if (!evaluate_all(plan.record, ctx, record.data())) return RowNext::Fail;
      keep_record(c, record, pending);
      if (hasher) {
        DistinctRows::Hashes h;
        hasher->hash(record.data(), &h);
        c.hashes.push_back(h);
      }
      return RowNext::Go;
    });
    if (end == RowNext::Fail) {
      c.failed = true;
      c.error = std::move(ctx.error);
      c.failedLine = rows.line();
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

class Scan {
 public:
  Scan(Plan &plan, RecordConsumer &records, GroupBy *group, const GroupSortWorkers *workers)
      : plan_(plan), records_(records), group_(group), workers_(workers), record_(plan.record.size()) {
    if (!workers_) return;
    chunkRows_ = std::max<size_t>(1, workers_->chunk_rows);
    blocks_ = plan.source->line_blocks(chunkRows_ * kLineBlockBytesPerRow);
    if (plan.physical.records_parsed_on_workers) {
      records_in_blocks_ = plan.source->csv_blocks(chunkRows_ * kCsvBlockBytesPerRow);
    }
  }
  // Chunks still queued are skipped; the ones being evaluated are waited
  // for, since their tasks read this and the chunks.
  ~Scan() {
    cancelled_ = true;
    for (const std::unique_ptr<ScanChunk> &c : inflight_) workers_->tasks->wait(c->done);
  }

  bool run(std::string *error) {
    if (!plan_.source) {
      // No FROM: one row without columns.
      if (records_.done()) return true;
      Batch one;
      one.lines.push_back(0);
      return group_ ? evaluate_inline<true>(one, error) != Taken::Failed
                    : evaluate_inline<false>(one, error) != Taken::Failed;
    }
    if (workers_) {
      PooledChunks chunks(*this);
      return drive(chunks, error);
    }
    if (group_) {
      InlineChunks<true> chunks(*this);
      return drive(chunks, error);
    }
    InlineChunks<false> chunks(*this);
    return drive(chunks, error);
  }

 private:
  enum class Taken { More, Done, Failed };

  // The one driver: read a chunk, have it evaluated and take it back into
  // the consumer, until the source ends or the consumer wants no more.
  // Chunks: read(readError), false at the end, and take(error).
  template <typename Chunks>
  bool drive(Chunks &chunks, std::string *error) {
    std::string readError;
    while (!records_.done() && chunks.read(&readError)) {
      // A stop asked for from outside (Ctrl-C), seen between chunks.
      if (interrupt_requested()) {
        *error = kInterruptedMessage;
        return false;
      }
      const Taken taken = chunks.take(error);
      if (taken == Taken::Failed) return false;
      if (taken == Taken::Done) return true;
    }
    if (!readError.empty()) {
      *error = readError;
      return false;
    }
    return true;
  }

  // Without workers: each batch the source gives, evaluated here (into
  // GROUP BY with Fold).
  template <bool Fold>
  struct InlineChunks {
    explicit InlineChunks(Scan &s) : scan(s), source(*s.plan_.source) {}
    Scan &scan;
    Source &source;
    Batch batch;
    bool read(std::string *readError) {
      if (!source.next(batch, readError)) return false;
      count_rows_read(batch.rows());
      return true;
    }
    Taken take(std::string *error) { return scan.evaluate_inline<Fold>(batch, error); }
  };

  // With workers: a few chunks per worker in flight, taken back in input
  // order.
  struct PooledChunks {
    explicit PooledChunks(Scan &s) : scan(s) {}
    Scan &scan;
    Batch batch;  // of a source read row by row, gathered into chunks
    bool read(std::string *readError) {
      scan.fill(batch, readError);
      return !scan.inflight_.empty();
    }
    Taken take(std::string *error) { return scan.take_back(error); }
  };

  // A batch's rows here, each record straight to the consumer (or the row
  // folded into GROUP BY). The rows after the one that fails or fills the
  // window go back to the source, unread.
  template <bool Fold>
  Taken evaluate_inline(const Batch &batch, std::string *error) {
    BatchRows rows(batch);
    const RowNext end = run_rows(rows, plan_.where.get(), ctx_, [this](int64_t line) {
      if constexpr (Fold) {
        return group_->fold(ctx_, line) ? RowNext::Go : RowNext::Fail;
      } else {
        if (!evaluate_all(plan_.record, ctx_, record_.data()) || !records_.push(record_.data(), &ctx_.error)) {
          return RowNext::Fail;
        }
        return records_.done() ? RowNext::Stop : RowNext::Go;
      }
    });
    if (end == RowNext::Go) return Taken::More;
    if (plan_.source) plan_.source->unread_from(rows.given());  // the last row given is used up, the rest is not
    if (end == RowNext::Stop) return Taken::Done;
    fail(std::move(ctx_.error), rows.line(), records_.statement_failed() || (group_ && group_->statement_failed()),
         error);
    return Taken::Failed;
  }

  // The next chunk in input order, once evaluated, into the consumer; then
  // its failure, unless the window filled before the failing row.
  Taken take_back(std::string *error) {
    std::unique_ptr<ScanChunk> c = std::move(inflight_.front());
    inflight_.pop_front();
    workers_->tasks->await(c->done);
    if (c->lines_in_block() || c->csv) count_rows_read(c->linesSplit);
    const bool failed = c->failed;
    std::string failure = std::move(c->error);
    const int64_t line = c->failedLine > 0 && c->lines_in_block() ? linesBefore_ + c->failedLine : c->failedLine;
    linesBefore_ += static_cast<int64_t>(c->linesSplit);
    if (!records_.take(c, error)) return Taken::Failed;
    if (records_.done()) return Taken::Done;
    if (!failed) return Taken::More;
    fail(std::move(failure), line, false, error);
    return Taken::Failed;
  }

  // The one place a row's failure gets its place: " (line N of 'path')"
  // after the message, unless the failure was the statement's, or a row
  // before it that GROUP BY spilled fails first. line 0: the message names
  // no row.
  void fail(std::string message, int64_t line, bool statementFailed, std::string *error) {
    *error = std::move(message);
    if (statementFailed) return;
    if (group_ && group_->earlier_failure(error)) return;
    if (line > 0) *error += at_source_line(line, plan_.source->name());
  }

  void dispatch(std::unique_ptr<ScanChunk> chunk) {
    ScanChunk *c = chunk.get();
    inflight_.push_back(std::move(chunk));
    workers_->tasks->push([this, c](size_t w) {
      // SIZE_MAX: the main connection, helping while it waits.
      if (!cancelled_) {
        evaluate(*c, w == SIZE_MAX ? plan_ : *workers_->plans[w], plan_.source->name(), records_.hasher(w),
                 records_.holds_chunks());
      }
      workers_->tasks->finished(c->done);
    });
  }

  // Reads while fewer than a few chunks per worker wait.
  void fill(Batch &batch, std::string *readError) {
    const size_t window = 4 * workers_->tasks->workers();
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
      if (records_in_blocks_) {
        CsvBlock b;
        if (records_in_blocks_->next(&b, readError) <= 0) {
          eof_ = true;
          return;
        }
        auto c = std::make_unique<ScanChunk>();
        take_records(std::move(b), records_in_blocks_->format(), *c);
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
  std::unique_ptr<ScanChunk> take_gathered() {
    auto c = std::make_unique<ScanChunk>();
    gathered_.take(&c->width, &c->block, &c->blockBytes, &c->values, &c->lines);
    return c;
  }

  Plan &plan_;
  RecordConsumer &records_;
  GroupBy *group_;
  const GroupSortWorkers *workers_;  // null: every chunk is evaluated inline
  EvalContext ctx_;
  std::vector<Slot> record_;

  // On the pool.
  size_t chunkRows_ = 0;
  std::atomic<bool> cancelled_{false};
  std::deque<std::unique_ptr<ScanChunk>> inflight_;
  // A source of lines read in blocks of them, or null: rows from next().
  std::unique_ptr<LineBlockReader> blocks_;
  // A source of CSV/TSV records cut into blocks of them, or null.
  std::unique_ptr<CsvBlockReader> records_in_blocks_;
  GatheredRows gathered_;    // else its rows, until a chunk's worth
  int64_t linesBefore_ = 0;  // lines of the blocks taken back
  bool eof_ = false;
};

}  // namespace

bool scan_rows(Plan &plan, RecordConsumer &records, GroupBy *group, const GroupSortWorkers *workers,
               std::string *error) {
  Scan scan(plan, records, group, workers);
  return scan.run(error);
}

}  // namespace tabulon::sql
