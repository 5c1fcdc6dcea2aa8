/*
 * Turns rows into lines of separated text; columns() stores the names, and the first row() after
 * it prints them if the format asks for a header.
 */
#include "sink.h"

namespace tabulon::sql {

void ListSink::columns(const std::vector<std::string> &names) {
  names_ = names;
  header_done_ = false;
}

void ListSink::row(const Slot *values, size_t n) {
  line_.clear();
  // Waiting for a row means that an empty result prints no header.
  if (format_.header && !header_done_) {
    header_done_ = true;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i > 0) line_ += format_.separator;
      line_ += names_[i];
    }
    line_ += '\n';
  }
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) line_ += format_.separator;
    if (values[i].is_null()) {
      line_ += format_.null_text;
    } else {
      append_text(line_, values[i]);
    }
  }
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

}  // namespace tabulon::sql
