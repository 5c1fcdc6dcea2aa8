#include "collation_catalog.h"

namespace tabulon::sql {
namespace {

bool same_name(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void CollationCatalog::record(const std::string &name, const std::string &locale,
                              const std::string &strength) {
  CollationInfo info{name, locale, strength};
  history_.push_back(info);
  for (auto &entry : current_) {
    if (same_name(entry->name, name)) {
      // A statement may still hold the old entry: it is replaced in place, as
      // the collation it describes was.
      *entry = std::move(info);
      return;
    }
  }
  current_.push_back(std::make_unique<CollationInfo>(std::move(info)));
}

const CollationInfo *CollationCatalog::find(const std::string &name) const {
  for (const auto &entry : current_) {
    if (same_name(entry->name, name)) return entry.get();
  }
  return nullptr;
}

}  // namespace tabulon::sql
