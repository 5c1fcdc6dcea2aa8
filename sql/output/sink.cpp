/*
 * Turns a statement's rows into calls on an OutputWriter: each Slot becomes a Cell in a reused
 * array, a real being printed to text first. ok_ holds the result of the latest writer call; once
 * it is false, rows and finish() are skipped. failed() then hands out the writer's message.
 */
#include "sql/output/sink.h"

namespace tabulon::sql {

namespace {

OutputOptions output_options(const FormatOptions &format) {
  OutputOptions o;
  o.separator = format.separator;
  o.null_text = format.null_text;
  o.header = format.header;
  o.max_width = format.max_width;
  o.flush_rows = format.flush_rows;
  return o;
}

}  // namespace

WriterSink::WriterSink(FILE *out, const FormatOptions &format)
    : writer_(make_output_writer(format.mode, output_options(format), out)) {}

void WriterSink::columns(const std::vector<std::string> &names) {
  cells_.resize(names.size());
  ok_ = writer_->begin(names);
}

void WriterSink::row(const Slot *values, size_t n) {
  if (!ok_) return;
  if (cells_.size() < n) cells_.resize(n);
  // Sized before the loop, since growing it between cells would move the characters that earlier
  // cells view.
  if (reals_.size() < n) reals_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Slot &s = values[i];
    if (s.type == ValueType::Real) {
      cells_[i] = Cell::of_real(std::string_view(reals_[i].chars, format_real(s.real, reals_[i].chars)));
    } else {
      cells_[i] = Cell{s.type, s.type == ValueType::Integer ? s.integer : 0, s.text};
    }
  }
  ok_ = writer_->row(cells_.data(), n);
}

void WriterSink::end() {
  if (ok_) ok_ = writer_->finish();
}

bool WriterSink::failed(std::string *error) const {
  if (ok_) return false;
  *error = writer_->error();
  return true;
}

}  // namespace tabulon::sql
