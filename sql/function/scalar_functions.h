// The scalar functions every SQL engine has and the module does not provide.
// The SQL layer registers the table below on the connection like any other
// functions, so a module function of the same name and argument count is a
// separate entry and replaces nothing here.
//
//   length(x)                 characters of x
//   octet_length(x)           bytes of x
//   substr(x, start[, count]) count characters from the start-th (1-based);
//                             a negative start counts from the end (-1 is the
//                             last); no count: to the end. The answer is the
//                             characters at positions [start, start + count)
//                             that exist, so start 0 gives one fewer and a
//                             negative count the |count| characters before
//                             the start-th: substr('abc', 0, 2) = 'a',
//                             substr('abcde', 4, -2) = 'bc'.
//   trim(x[, chars])          x without the characters of the set chars
//   ltrim(x[, chars])         (default: a space) at both ends, the start or
//   rtrim(x[, chars])         the end
//   replace(x, from, to)      every from in x, left to right, by to; an empty
//                             from leaves x as it is
//   instr(x, y)               1-based character position of the first y in x,
//                             0 when there is none, 1 for an empty y; under
//                             a COLLATE on either argument (x's first) the
//                             first match under that collation, as
//                             contains() finds it
//   coalesce(a, b, ...)       the first argument that is not NULL, or NULL
//   ifnull(a, b)              coalesce(a, b)
//   nullif(a, b)              NULL when a equals b, else a
//   typeof(x)                 'null', 'integer' or 'text'
//   abs(x)                    the absolute value; abs of the smallest
//                             integer is an overflow error
//
// NULL: a NULL argument gives NULL, except in coalesce, ifnull, nullif (a
// NULL b gives a) and typeof.
// Integers where text is expected read as their decimal digits
// (length(-12) = 3). Texts where an integer is expected (start, count, abs)
// read as their leading integer: spaces, a sign and digits up to the first
// other character, 0 when there are none, held at the 64-bit limits when
// longer ('12abc' is 12, 'abc' is 0).
// Comparisons (replace, instr, nullif, trim's set) are by bytes; a COLLATE
// on an argument does not change them, except instr's.
//
// Characters: a well-formed UTF-8 sequence is one character, and so is each
// ill-formed part of a text (the longest start of a sequence that could have
// become well-formed, or else one byte): exactly the parts the engine's
// UTF-16 conversion replaces with one U+FFFD each, so length() agrees with
// the module's view of the same text. substr() and trim() cut only between
// such characters and never split a well-formed one; NUL bytes are
// characters like any other.
//
// Answers view an argument where they are one or a part of one (coalesce,
// trim, substr of a text, replace without a match): text views may point into
// an argument's text, not only at its start.
#pragma once

#include <cstddef>

#include "sql/function/builtin.h"

namespace tabulon::sql {

// The table: *count entries, constant, valid for the life of the process.
// maxArgs of -1 means any number from minArgs up.
const BuiltinDef *scalar_functions(size_t *count);

}  // namespace tabulon::sql
