/*
 * Turns sorted rows into tagged bytes in temporary files, reads them back a row at a time and
 * merges the files into one order. A run joins the list through add(), which may at once fold the
 * newest runs into a longer one; emit() later merges what remains into the row window. Both merges
 * share one heap-driven loop, which differs only in where a row goes. The list's order carries
 * meaning: position decides ties, so a merged run must take the place of the runs it came from.
 */
#include "sql/exec/order/spilled_runs.h"

#include <algorithm>
#include <cstring>

#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql {
namespace {

// These bytes are the file format: write_spilled_row puts one before each value and
// SpilledRunReader::next branches on it, so the two must change together.
enum : uint8_t { kNull = 0, kInteger = 1, kText = 2, kReal = 3 };

}  // namespace

// Neither the width nor a row mark is written, so the reader must be built with the same width to
// find where a row ends.
bool write_spilled_row(TempFile &file, const Held *row, size_t width, std::string *error) {
  for (size_t c = 0; c < width; ++c) {
    const Held &h = row[c];
    switch (h.type) {
      case ValueType::Null:
        if (!file.write_byte(kNull, error)) return false;
        break;
      case ValueType::Integer:
        if (!file.write_byte(kInteger, error) || !file.write(&h.integer, sizeof h.integer, error)) return false;
        break;
      case ValueType::Real:
        if (!file.write_byte(kReal, error) || !file.write(&h.real, sizeof h.real, error)) return false;
        break;
      case ValueType::Text:
        // An empty text is written as kText with length 0, which keeps it apart from NULL. The
        // terminator is not written; the reader adds it.
        if (!file.write_byte(kText, error) || !file.write_varint(h.size, error) ||
            !file.write(h.text, h.size, error)) {
          return false;
        }
        break;
    }
  }
  return true;
}

SpilledRunReader::SpilledRunReader(std::unique_ptr<TempFile> file, size_t width)
    : file_(std::move(file)), row_(width), offsets_(width) {}

bool SpilledRunReader::next(std::string *error) {
  texts_.clear();
  const size_t width = row_.size();
  for (size_t c = 0; c < width; ++c) {
    uint8_t type;
    if (!file_->read(&type, 1, error)) {
      // Running out of bytes before a row's first value is the normal end and leaves *error empty;
      // at a later value's type byte it means the row was cut short.
      if (c > 0 && error->empty()) *error = "temporary file in '" + file_->directory() + "' ends early";
      return false;
    }
    Held &h = row_[c];
    h.size = 0;
    h.integer = 0;
    if (type == kNull) {
      h.type = ValueType::Null;
    } else if (type == kInteger) {
      h.type = ValueType::Integer;
      if (!file_->read(&h.integer, sizeof h.integer, error)) return false;
    } else if (type == kReal) {
      h.type = ValueType::Real;
      if (!file_->read(&h.real, sizeof h.real, error)) return false;
    } else {
      uint64_t n;
      // The length must fit the 32-bit size the value is held with. A message already set by the
      // read is kept.
      if (type != kText || !file_->read_varint(&n, error) || n > UINT32_MAX) {
        if (error->empty()) *error = "temporary file in '" + file_->directory() + "' is damaged";
        return false;
      }
      const char *data;
      if (!file_->read_view(n, &scratch_, &data, error)) return false;
      h.type = ValueType::Text;
      h.size = static_cast<uint32_t>(n);
      // For texts "ab" and "c" the offsets are 0 and 3, since each text is followed by its
      // terminator.
      offsets_[c] = texts_.size();
      texts_.append(data, n);
      texts_.push_back('\0');
    }
  }
  // The texts are placed once the row is whole: appending moves them.
  for (size_t c = 0; c < width; ++c) {
    if (row_[c].type == ValueType::Text) row_[c].text = texts_.data() + offsets_[c];
  }
  return true;
}

SpilledRuns::SpilledRuns(size_t width, const std::vector<SortKey> &keys, std::string directory,
                         size_t bufferBytes)
    : width_(width), keys_(keys), directory_(std::move(directory)), bufferBytes_(bufferBytes) {}

std::unique_ptr<TempFile> SpilledRuns::new_file(std::string *error) {
  return TempFile::create(directory_, bufferBytes_, error);
}

bool SpilledRuns::add(std::unique_ptr<TempFile> file, std::string *error) {
  if (!file->finish_writing(error)) return false;
  // A run waits with a small buffer: the merge gives each its share.
  file->set_read_buffer(0);
  runs_.push_back(Run{std::move(file), 0});
  // Carry: kFanIn runs of one class at the end become one of the next.
  for (;;) {
    const size_t n = runs_.size();
    if (n < kFanIn) return true;
    const unsigned cls = runs_.back().size_class;
    size_t from = n;
    while (from > 0 && runs_[from - 1].size_class == cls) --from;
    if (n - from < kFanIn) return true;
    // With kFanIn at 32, the 32nd class 0 run leaves a single class 1 run. The 1024th makes the
    // 32nd class 1 run, so the loop goes round again and leaves one of class 2.
    if (!merge_tail(n - kFanIn, error)) return false;
  }
}

bool SpilledRuns::add_sorted(const HeldRows &rows, RunMerger &merger, std::string *error) {
  std::unique_ptr<TempFile> file = new_file(error);
  if (!file) return false;
  uint32_t r;
  while (merger.next(&r)) {
    if (!write_spilled_row(*file, rows.row(r), rows.width(), error)) return false;
  }
  if (interrupt_requested()) {
    *error = kInterruptedMessage;
    return false;
  }
  return add(std::move(file), error);
}

bool SpilledRuns::merge_tail(size_t from, std::string *error) {
  std::vector<Run> tail;
  // The runs leave the list before the merge, so a failure here loses them and the sort cannot go
  // on.
  for (size_t i = from; i < runs_.size(); ++i) tail.push_back(std::move(runs_[i]));
  runs_.resize(from);
  const unsigned cls = tail.back().size_class + 1;
  std::unique_ptr<TempFile> out = new_file(error);
  if (!out || !merge(tail, out.get(), nullptr, error) || !out->finish_writing(error)) return false;
  out->set_read_buffer(0);
  runs_.push_back(Run{std::move(out), cls});
  return true;
}

bool SpilledRuns::emit(RowWindow &window, std::string *error) {
  for (const SortKey &k : keys_) {
    if (!k.order->refresh(error)) return false;
  }
  // Taking the runs out means they can be emitted only once; afterwards empty() is true.
  std::vector<Run> runs = std::move(runs_);
  runs_.clear();
  return merge(runs, nullptr, &window, error);
}

bool SpilledRuns::merge(std::vector<Run> &runs, TempFile *out, RowWindow *window, std::string *error) {
  RowOrder order(keys_);
  std::vector<std::unique_ptr<SpilledRunReader>> readers;
  // The read buffers share what a write buffer would take, so that a merge
  // holds about as much as one spill did.
  const size_t readBuffer = std::max<size_t>(bufferBytes_ / std::max<size_t>(1, runs.size()), 16384);
  for (Run &r : runs) {
    // With 32 runs and bufferBytes of 1048576, each reader gets 32768 bytes; below 524288 the
    // floor of 16384 applies instead.
    r.file->set_read_buffer(readBuffer);
    readers.push_back(std::make_unique<SpilledRunReader>(std::move(r.file), width_));
  }
  runs.clear();
  std::vector<FirstKey> heads(readers.size());
  std::vector<uint64_t> prefixes(readers.size());
  std::vector<std::u16string> units(readers.size());
  // Must follow every successful next() of reader r, before r is compared again: the cached key
  // and prefix have to describe its current row.
  auto load = [&](size_t r) {
    const Held *row = readers[r]->row();
    if (order.converts_first()) units[r].resize(order.units_for(row));
    heads[r] = order.first_key(row, units[r].data());
    prefixes[r] = order.prefix_of(heads[r]);
  };
  // Earlier runs win ties: the heap's top is the least row, the earliest run among equals.
  auto later = [&](size_t a, size_t b) {
    // The standard heap keeps its greatest element on top, so the comparison is turned round: true
    // means a comes out after b.
    const int c = order.compare(heads[a], prefixes[a], readers[a]->row(), heads[b], prefixes[b], readers[b]->row());
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<size_t> heap;
  for (size_t r = 0; r < readers.size(); ++r) {
    if (readers[r]->next(error)) {
      load(r);
      heap.push_back(r);
    } else if (!error->empty()) {
      return false;
    }
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<Slot> record(width_);
  while (!heap.empty()) {
    if (interrupt_requested()) {
      *error = kInterruptedMessage;
      return false;
    }
    // This moves the least run's index to the back of the vector, where it stays while its row is
    // used. Then push_heap sifts it in again with its next row, or pop_back drops it.
    std::pop_heap(heap.begin(), heap.end(), later);
    const size_t r = heap.back();
    const Held *row = readers[r]->row();
    if (out) {
      if (!write_spilled_row(*out, row, width_, error)) return false;
    } else {
      // The row must be handed on before the reader advances, because next() overwrites its texts.
      for (size_t c = 0; c < width_; ++c) record[c] = slot_of(row[c]);
      window->emit(record.data());
      if (window->full()) return true;
    }
    if (readers[r]->next(error)) {
      load(r);
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      if (!error->empty()) return false;
      heap.pop_back();
      // The finished reader is let go early, but its slot stays, since the heap refers to readers
      // by index.
      readers[r].reset();
    }
  }
  return true;
}

}  // namespace tabulon::sql
