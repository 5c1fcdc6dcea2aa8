/*
 * Turns lines into one-column batches and lets a statement that stops early hand back the rows it
 * did not use. LineInput keeps the lines of its last batch for that, and LinesSource remembers
 * which batch it filled.
 */
#include "lines_source.h"

namespace tabulon::sql {
namespace {

constexpr size_t kBlockBytes = size_t{1} << 18;
constexpr size_t kMaxBatchLines = size_t{1} << 16;

}  // namespace

LineInput::LineInput(std::unique_ptr<ByteReader> reader, std::string name)
    : owned_(std::move(reader)), name_(name), splitter_(*owned_, NewlineMode::Lf, kBlockBytes, std::move(name)) {}

LineInput::LineInput(ByteReader &reader, std::string name)
    : name_(name), splitter_(reader, NewlineMode::Lf, kBlockBytes, std::move(name)) {}

// False means the end or a failure; only a failure sets *error.
bool LineInput::next(Batch &b, std::string *error) {
  b.clear();
  b.width = 1;
  lines_.clear();
  std::string why;
  const int r = splitter_.next_batch(&lines_, kMaxBatchLines, &why);
  if (r < 0) {
    *error = "cannot read " + why;
    return false;
  }
  if (r == 0) return false;
  b.values.reserve(lines_.size());
  b.lines.reserve(lines_.size());
  for (const Line &line : lines_) {
    b.values.push_back(Slot::of_text(line.text, true));
    b.lines.push_back(line.number);
  }
  return true;
}

void LineInput::unread_from(const Batch &b, size_t first) {
  // A differing row count shows that b no longer matches the lines kept, so nothing is given back.
  if (first >= b.rows() || b.rows() != lines_.size()) return;
  splitter_.unread_lines(lines_.data() + first, lines_.size() - first);
  lines_.resize(first);
}

// An owned input wins over the borrowed one; its pointer is read before the move empties owned.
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
