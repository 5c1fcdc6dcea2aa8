// Registering the shell's own scalar functions on a connection: each
// BuiltinDef under every argument count it takes, as a native function of the
// engine, so that it is found by name and count like the module's functions
// and called with views of its arguments (no UTF-16 round trip).
#pragma once

#include <cstddef>
#include <string>

#include "sql/function/builtin.h"
#include "engine/connection.h"

namespace tabulon::sql {

// Registers n definitions that must outlive the connection's use (constant
// tables). False with *error naming the first one that the connection
// refused.
bool register_builtins(Connection &conn, const BuiltinDef *defs, size_t n, std::string *error);

// Every table of built-ins that the shell has, registered in turn.
bool register_all_builtins(Connection &conn, std::string *error);

}  // namespace tabulon::sql
