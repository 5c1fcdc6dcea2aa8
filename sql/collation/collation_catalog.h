// The collations that icu_load_collation made on a connection, by name: what
// a COLLATE on a built-in's argument is handed (a built-in that searches
// under a collation opens an equal collator of its own), and what a pool of
// worker connections replays, in order, to get collators equal to these.
#pragma once

#include <unicode/ucol.h>

#include <string>
#include <vector>

#include "sql/collation/collation_info.h"
#include "engine/connection.h"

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

  // Notes, for each entry recorded since the last call, which of conn's
  // registrations it describes: call once the statement that loaded them has
  // run, before anything else may register a collation on conn.
  void settle(const Connection &conn);
  // The entry for a name when it still describes conn's collation of that
  // name (no registration made by other means since), else null: what may
  // stand in for the collation's compare callback, as a collator opened
  // from it is equal to the connection's.
  const CollationInfo *find_current(const Connection &conn, const std::string &name) const;

 private:
  // What identifies one registration on a connection; compared, never used.
  struct Registration {
    const void *arg = nullptr;
    HostCompareFn compare = nullptr;
    bool utf16 = false;
    bool settled = false;
  };
  std::vector<CollationInfo> history_;
  // Current entries; unique_ptr so that pointers handed out stay valid.
  std::vector<std::unique_ptr<CollationInfo>> current_;
  std::vector<Registration> registrations_;  // one per entry of current_
};

// The collations of a statement whose collators may be opened from their
// catalog entry: none (no catalog) when the statement may itself change the
// connection's collations while it runs.
struct KnownCollations {
  const CollationCatalog *catalog = nullptr;
  const Connection *conn = nullptr;
  const CollationInfo *find(const std::string &name) const {
    return catalog ? catalog->find_current(*conn, name) : nullptr;
  }
};

// A collator of one's own, equal to the one icu_load_collation made for
// info: opened for its locale (an unknown one falls back as ICU falls back),
// then given its strength keyword, if any. Null with *error ("ucol_open"
// and ICU's status name, or the unknown keyword) when that fails.
UCollator *open_equal_collator(const CollationInfo &info, std::string *error);

}  // namespace tabulon::sql
