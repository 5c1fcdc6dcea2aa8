#include "collation_catalog.h"

#include "ascii.h"

namespace tabulon::sql {

void CollationCatalog::record(const std::string &name, const std::string &locale,
                              const std::string &strength) {
  CollationInfo info{name, locale, strength};
  history_.push_back(info);
  for (auto &entry : current_) {
    if (ascii_iequal(entry->name, name)) {
      // A statement may still hold the old entry: it is replaced in place, as
      // the collation it describes was.
      *entry = std::move(info);
      return;
    }
  }
  current_.push_back(std::make_unique<CollationInfo>(std::move(info)));
}

// Answers with the last recorded description and, unlike find_current(), does not ask the
// connection whether it still holds.
const CollationInfo *CollationCatalog::find(const std::string &name) const {
  for (const auto &entry : current_) {
    if (ascii_iequal(entry->name, name)) return entry.get();
  }
  return nullptr;
}

}  // namespace tabulon::sql
