// The collations that icu_load_collation made on a connection, by name: what
// a COLLATE on a built-in's argument is handed (a built-in that searches
// under a collation opens an equal collator of its own), and what a pool of
// worker connections replays, in order, to get collators equal to these.
#pragma once

#include <string>
#include <vector>

#include "builtin.h"

namespace tabulon::sql {

class CollationCatalog {
 public:
  // A successful icu_load_collation(locale, name[, strength]). Loading a name
  // again replaces its entry, as the connection replaces the collation.
  void record(const std::string &name, const std::string &locale, const std::string &strength);
  // The entry for a name (ASCII case ignored, as collation names are), or null.
  const CollationInfo *find(const std::string &name) const;
  // Every successful call in the order made, repeats included, for replaying.
  const std::vector<CollationInfo> &history() const { return history_; }

 private:
  std::vector<CollationInfo> history_;
  // Current entries; unique_ptr so that pointers handed out stay valid.
  std::vector<std::unique_ptr<CollationInfo>> current_;
};

}  // namespace tabulon::sql
