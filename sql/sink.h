// Where a statement's rows go. The output modes are sinks behind this one
// interface; a mode that must see every row before printing (an aligned
// table) keeps them until end().
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "slot.h"

namespace tabulon::sql {

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once, before any row.
  virtual void columns(const std::vector<std::string> &names) = 0;
  // One row; its values are valid during the call only.
  virtual void row(const Slot *values, size_t n) = 0;
  // After the last row, also when the statement failed part-way.
  virtual void end() {}
};

struct FormatOptions {
  std::string separator = "|";
  std::string null_text;  // how NULL prints
  bool header = false;    // a line of column names before the first row
};

// The list mode: one line per row, fields joined by the separator.
class ListSink : public RowSink {
 public:
  ListSink(FILE *out, const FormatOptions &format) : out_(out), format_(format) {}
  void columns(const std::vector<std::string> &names) override;
  void row(const Slot *values, size_t n) override;

 private:
  FILE *out_;
  const FormatOptions &format_;
  std::vector<std::string> names_;
  bool header_done_ = false;
  std::string line_;
};

}  // namespace tabulon::sql
