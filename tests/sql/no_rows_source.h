// A source with the one column of lines() and a file's name but no rows:
// what a test of the physical chooser binds a statement against.
#pragma once

#include <string>
#include <vector>

#include "sql/source/source.h"

namespace tabulon::sql {

struct NoRowsSource : Source {
  std::vector<std::string> names{"line"};
  std::string path = "words.txt";
  const std::vector<std::string> &columns() const override { return names; }
  bool next(Batch &, std::string *) override { return false; }
  const std::string &name() const override { return path; }
};

}  // namespace tabulon::sql
