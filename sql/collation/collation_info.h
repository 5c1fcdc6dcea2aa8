// A collation named by COLLATE, as icu_load_collation made it: enough to
// open an equal ICU collator of one's own (a string searcher and sort keys
// need one; the connection's collations are opaque compare callbacks).
#pragma once

#include <string>

namespace tabulon::sql {

struct CollationInfo {
  std::string name;
  std::string locale;
  std::string strength;  // the keyword as given ("PRIMARY", ...); empty: the locale's default
};

}  // namespace tabulon::sql
