/*
 * Records loaded collations by name, opens equal collators from the records, and tells whether a
 * record still matches the connection. record adds or replaces an entry and leaves it unsettled;
 * settle then notes the callback and argument now registered; find_current returns the entry only
 * while those are unchanged. current_ and registrations_ run in parallel, so an index into one
 * serves the other.
 */
#include "sql/collation/collation_catalog.h"

#include "ext/icu/icu_strength.h"
#include "sql/common/ascii.h"

namespace tabulon::sql {
UCollator *open_equal_collator(const CollationInfo &info, std::string *error) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator *collator = ucol_open(info.locale.c_str(), &status);
  // Warnings are not failures, so a locale for which ICU falls back goes on with the fallback
  // collator.
  if (U_FAILURE(status)) {
    if (collator) ucol_close(collator);
    *error = std::string("ICU error: ucol_open(): ") + u_errorName(status);
    return nullptr;
  }
  // The caller owns the collator returned and must ucol_close it.
  if (info.strength.empty()) return collator;
  for (const IcuStrengthEntry &s : aStrength) {
    if (ascii_iequal(info.strength, s.zKeyword)) {
      ucol_setStrength(collator, static_cast<UCollationStrength>(s.eStrength));
      return collator;
    }
  }
  ucol_close(collator);
  *error = "unknown collation strength \"" + info.strength + "\"";
  return nullptr;
}

void CollationCatalog::record(const std::string &name, const std::string &locale,
                              const std::string &strength) {
  CollationInfo info{name, locale, strength};
  history_.push_back(info);
  for (auto &entry : current_) {
    if (ascii_iequal(entry->name, name)) {
      // A statement may still hold the old entry: it is replaced in place, as
      // the collation it describes was.
      *entry = std::move(info);
      // The old callback no longer vouches for this entry: find_current gives null for it until
      // settle runs again.
      registrations_[static_cast<size_t>(&entry - current_.data())] = Registration();
      return;
    }
  }
  current_.push_back(std::make_unique<CollationInfo>(std::move(info)));
  registrations_.emplace_back();
}

void CollationCatalog::settle(const Connection &conn) {
  for (size_t i = 0; i < current_.size(); ++i) {
    Registration &r = registrations_[i];
    if (r.settled) continue;
    Connection::CollationRef ref;
    // A name the connection does not know stays unsettled and is tried again at the next call.
    if (!conn.collation_ref(current_[i]->name, &ref)) continue;
    r.arg = ref.arg;
    r.compare = ref.compare;
    r.utf16 = ref.utf16;
    r.settled = true;
  }
}

const CollationInfo *CollationCatalog::find_current(const Connection &conn, const std::string &name) const {
  for (size_t i = 0; i < current_.size(); ++i) {
    if (!ascii_iequal(current_[i]->name, name)) continue;
    const Registration &r = registrations_[i];
    Connection::CollationRef ref;
    // Sort keys are made of the UTF-16 form the engine hands the callback.
    if (!r.settled || !r.utf16 || !conn.collation_ref(name, &ref)) return nullptr;
    // The name alone proves little: a collation registered over it by other means shows as a
    // different argument or callback.
    if (ref.arg != r.arg || ref.compare != r.compare || !ref.utf16) return nullptr;
    return current_[i].get();
  }
  return nullptr;
}

const CollationInfo *CollationCatalog::find(const std::string &name) const {
  for (const auto &entry : current_) {
    if (ascii_iequal(entry->name, name)) return entry.get();
  }
  return nullptr;
}

}  // namespace tabulon::sql
