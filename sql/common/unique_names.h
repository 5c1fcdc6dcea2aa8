// Unique spellings for a list of names, in time linear in their number: a
// name already given gets "_2", "_3", ... after it, each suffix skipping the
// spellings already given. Names compare as written, or, for SQL column
// names, without regard to ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sql/common/ascii.h"

namespace tabulon::sql {

class UniqueNames {
 public:
  explicit UniqueNames(bool ignoreAsciiCase, size_t expected = 0) : fold_(ignoreAsciiCase) {
    taken_.reserve(expected);
  }

  bool taken(std::string_view name) const { return taken_.count(key(name)) != 0; }
  // Takes name as it is; false when it was taken already.
  bool take(std::string_view name) { return taken_.insert(key(name)).second; }

  // name when it is free, else name_N with the smallest N >= 2 free that no
  // earlier repeat of name got; taken either way.
  std::string make(std::string_view name) {
    std::string k = key(name);
    if (taken_.insert(k).second) return std::string(name);
    // Each base remembers where its suffixes go on, so that many repeats of
    // one name cost one step each; a spelling skipped here was taken by a
    // name of its own, which happens once per taken spelling.
    size_t &next = next_.try_emplace(k, 2).first->second;
    std::string out;
    for (;; ++next) {
      out.assign(name);
      out += '_';
      out += std::to_string(next);
      if (taken_.insert(key(out)).second) break;
    }
    ++next;
    return out;
  }

 private:
  std::string key(std::string_view name) const {
    return fold_ ? ascii_lower(name) : std::string(name);
  }

  bool fold_;
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, size_t> next_;
};

}  // namespace tabulon::sql
