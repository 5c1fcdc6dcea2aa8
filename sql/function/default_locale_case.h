// A host behaviour of the shell around the module's upper(X) and lower(X):
// a call without a locale is bound as the two-argument form of the same
// callback, given ICU's default locale's name once per statement.
//
// Why: ICU looks its default locale up under one process-wide lock on every
// case-mapping call that gets no locale, which serialises a pool of workers
// (6.1-7.6x on eight workers with the rewrite, 1.3-1.6x without it). The
// answer is the same, since the module maps with the locale it is given and
// ICU's default locale is what the one-argument form maps with.
//
// Only when both forms reach one module callback with one user data: the
// module then tells the forms apart by argument count alone, so a function
// registered otherwise under these names is called as written.
#pragma once

#include <string>
#include <string_view>

#include "engine/connection.h"

namespace tabulon::sql {

// True, with *locale set to the default locale's name, when a call of name
// with nArg arguments is to be bound as name(X, *locale).
bool bind_case_mapping_with_default_locale(const Connection &conn, std::string_view name, int nArg,
                                           std::string *locale);

}  // namespace tabulon::sql
