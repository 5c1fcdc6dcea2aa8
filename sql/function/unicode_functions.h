// The shell's Unicode text functions: normalization, accent stripping,
// transliteration, and substring search under a collation.
//
// Common rules: a NULL argument makes the result NULL; an integer argument is
// read as its decimal text. Ill-formed UTF-8 never fails a call: the
// transforming functions copy each ill-formed sequence to the result as it
// is, and treat it as a boundary that nothing combines across; the
// collation search reads it as U+FFFD (one character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sql/function/builtin.h"

namespace tabulon::sql {

// normalize(x[, form]), is_normalized(x[, form]), strip_accents(x),
// transliterate(x, id), contains(x, y): *count entries, constant, valid for
// the life of the process.
const BuiltinDef *unicode_functions(size_t *count);

// Whether transliterate(x, id) calls on several threads at once queue on a
// lock inside ICU: a rule-based transliterator (Latin-ASCII, de-ASCII, any
// script conversion, rules of one's own) holds one process-wide mutex for
// the whole of every call, whichever instance makes it. False for an id
// made only of parts that take no lock (normalization, case mapping,
// Remove, Null, hex and name escapes) and for an id ICU does not know.
bool transliteration_serializes(std::string_view id);

// The collation that governs a comparison of x with y: the COLLATE on x,
// else the one on y, else null.
const CollationInfo *governing_collation(const BuiltinArg &x, const BuiltinArg &y);

// The 1-based character position in text of the first match of pattern
// under collation (ICU's collation-based string search; a match never starts
// or ends inside a combining sequence), 0 when there is none, 1 for an empty
// pattern. state is the calling site's slot: the searcher is kept there
// while the pattern and the collation stay the same. -1 with *error set
// when ICU fails.
int64_t collation_position(std::unique_ptr<BuiltinState> &state, std::string_view text,
                           std::string_view pattern, const CollationInfo &collation,
                           std::string *error);

}  // namespace tabulon::sql
