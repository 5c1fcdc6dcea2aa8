// A collator of one's own, equal to a collation that icu_load_collation
// registered, for hashing texts by their ICU sort key: two texts are equal
// under an ICU collator exactly when their sort keys are, so a hash of the
// sort key groups texts by the collation's equality without ordering them.
// The key is made of the text in the UTF-16 form the engine hands the
// collation's compare callback (ill-formed bytes as U+FFFD), and kept only
// while it is hashed.
//
// An ICU collator is used by one thread at a time: each thread opens its own.
#pragma once

#include <unicode/ucol.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/collation/collation_info.h"

namespace tabulon::sql {

class CollationKey {
 public:
  CollationKey() = default;
  ~CollationKey();
  CollationKey(const CollationKey &) = delete;
  CollationKey &operator=(const CollationKey &) = delete;

  // Opens the collator as icu_load_collation does: the locale (an unknown
  // one falls back as ICU falls back), then the strength keyword, if any.
  // False with *error when ICU refuses or the keyword is unknown.
  bool open(const CollationInfo &info, std::string *error);

  // The hash of the text's sort key. A text too long for a compare callback
  // is hashed by its bytes, as compare_utf8 then compares bytes.
  uint64_t hash(std::string_view utf8);
  // The text's sort key into *out: equal exactly when the texts are equal
  // under the collation (a text too long for a compare callback, or one
  // ICU makes no key for, as a mark and its bytes).
  void sort_key(std::string_view utf8, std::string *out);

 private:
  UCollator *collator_ = nullptr;
  std::u16string utf16_;    // grows, never shrinks
  std::string key_;         // the same
};

// The hash the grouping tables mix: the same bytes give the same hash on
// every thread.
uint64_t hash_bytes(const void *data, size_t size);

}  // namespace tabulon::sql
