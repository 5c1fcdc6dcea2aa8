// Opens the table source a statement's FROM names, its bytes decoded as its
// options say (every source's pass through a TextDecoder: with no option the
// bytes stay as they are and only a byte-order mark goes).
#pragma once

#include <memory>
#include <string>

#include "sql/parse/ast.h"
#include "sql/source/source.h"
#include "sql/source/standard_input.h"

namespace tabulon::sql {

// standardInput serves the path '-' (null: the caller has refused it).
// False with *error naming the source's function and the reason.
bool open_table_source(const SourceRef &ref, StandardInput *standardInput, const Notify &notify,
                       std::unique_ptr<Source> *out, std::string *error);

}  // namespace tabulon::sql
