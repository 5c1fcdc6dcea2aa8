/*
 * Turns the lines a LineSplitter finds into batches of one column, or hands the untouched reader
 * over to a LineBlockReader. LinesSource forwards to a LineInput it owns or borrows and remembers
 * the last batch, from which unread_from() rebuilds the lines to give back. Those texts point into
 * the splitter's block, so rows must go back before the batch is refilled or changed.
 */
#include "sql/source/lines_source.h"

namespace tabulon::sql {
namespace {

constexpr size_t kBlockBytes = size_t{1} << 18;
// Rows a batch: few enough that a batch's views stay in the cache.
constexpr size_t kMaxBatchLines = 1024;

}  // namespace

LineInput::LineInput(std::unique_ptr<ByteReader> reader, std::string name)
    : owned_(std::move(reader)), reader_(*owned_), name_(name), splitter_(*owned_, NewlineMode::Lf, kBlockBytes, std::move(name)) {}

LineInput::LineInput(ByteReader &reader, std::string name)
    : reader_(reader), name_(name), splitter_(reader, NewlineMode::Lf, kBlockBytes, std::move(name)) {}

bool LineInput::next(Batch &b, std::string *error) {
  b.clear();
  b.width = 1;
  std::string why;
  const int r = splitter_.next_each(kMaxBatchLines, &why, [&b](const Line &line) {
    b.values.push_back(Slot::of_text(line.text, true));
    b.lines.push_back(line.number);
  });
  if (r < 0) {
    *error = "cannot read " + why;
    return false;
  }
  return r > 0;
}

std::unique_ptr<LineBlockReader> LineInput::line_blocks(size_t blockBytes) {
  // A block reader starts where reader_ now stands, so it would miss bytes already held by the
  // splitter, and its lines would not start at the input's first.
  if (splitter_.lines_read() != 0 || holds_bytes()) return nullptr;
  return std::make_unique<LineBlockReader>(reader_, splitter_.mode(), blockBytes, name_);
}

void LineInput::unread_from(const Batch &b, size_t first) {
  if (first >= b.rows()) return;
  std::vector<Line> lines;
  lines.reserve(b.rows() - first);
  // Width is 1, so values[i] is row i; the splitter needs the original text pointers to find the
  // NULs it wrote.
  for (size_t i = first; i < b.rows(); ++i) lines.push_back(Line{b.values[i].text, b.lines[i]});
  splitter_.unread_lines(lines.data(), lines.size());
}

// input_ is declared before owned_, so it takes the pointer before the move empties `owned`.
LinesSource::LinesSource(LineInput *input, std::unique_ptr<LineInput> owned)
    : input_(owned ? owned.get() : input), owned_(std::move(owned)) {}

bool LinesSource::next(Batch &b, std::string *error) {
  last_ = &b;
  return input_->next(b, error);
}

void LinesSource::unread_from(size_t first) {
  if (last_) input_->unread_from(*last_, first);
}

}  // namespace tabulon::sql
