/* The strength keywords that icu_load_collation takes as its third argument,
 * one table for the module and for every host that must open a collator equal
 * to one the module registered. Keyword order is also the order of the list in
 * the module's error message; the spelling QUARTERNARY is the accepted one.
 * Keywords compare without regard to ASCII case. */
#pragma once

#include <stdint.h>
#include <unicode/ucol.h>

struct IcuStrengthEntry {
  const char *zKeyword;
  int32_t eStrength; /* a UCollationStrength */
};

static constexpr IcuStrengthEntry aStrength[] = {
    {"PRIMARY", UCOL_PRIMARY},         {"SECONDARY", UCOL_SECONDARY},
    {"TERTIARY", UCOL_TERTIARY},       {"DEFAULT", UCOL_DEFAULT_STRENGTH},
    {"QUARTERNARY", UCOL_QUATERNARY},  {"IDENTICAL", UCOL_IDENTICAL},
};
