// Where each column of a statement's source comes from: which input of a
// join (0 for a single table), and the name that may qualify it there
// (t.col: the input's alias or WITH name; empty when it has none).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tabulon::sql {

struct ColumnOrigins {
  std::vector<size_t> input;
  std::vector<std::string> table;
  // The right side's columns of a JOIN ... USING: equal to the left side's
  // of the same name, so that name alone and * mean the left's; read as
  // t.col only. Empty when there are none.
  std::vector<bool> merged;
  bool is_merged(size_t c) const { return c < merged.size() && merged[c]; }
};

}  // namespace tabulon::sql
