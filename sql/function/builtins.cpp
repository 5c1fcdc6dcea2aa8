/*
 * Enters tables of built-in definitions on a connection, one registration per argument count,
 * stopping at the first refusal.
 */
#include "sql/function/builtins.h"

#include "sql/function/scalar_functions.h"
#include "sql/function/unicode_functions.h"

namespace tabulon::sql {

bool register_builtins(Connection &conn, const BuiltinDef *defs, size_t n, std::string *error) {
  for (size_t i = 0; i < n; ++i) {
    const BuiltinDef &def = defs[i];
    const int flags = def.deterministic ? FLAG_DETERMINISTIC | FLAG_INNOCUOUS : 0;
    // A variadic one is one registration; the binder checks its minimum.
    const int first = def.maxArgs < 0 ? -1 : def.minArgs;
    // A function taking 2 to 3 arguments is registered twice; a variadic one runs from -1 to -1,
    // so once.
    const int last = def.maxArgs < 0 ? -1 : def.maxArgs;
    for (int nArg = first; nArg <= last; ++nArg) {
      // def refers into the caller's table, so &def is the address of the table's entry, not of a
      // local copy.
      const int rc = conn.register_native_function(def.name, nArg, flags, &def);
      if (rc != HOST_OK) {
        *error = std::string("cannot register the built-in function ") + def.name + "(): code " +
                 std::to_string(rc);
        return false;
      }
    }
  }
  return true;
}

bool register_all_builtins(Connection &conn, std::string *error) {
  size_t nScalars = 0;
  const BuiltinDef *scalars = scalar_functions(&nScalars);
  size_t nUnicode = 0;
  const BuiltinDef *unicode = unicode_functions(&nUnicode);
  // A refusal among the scalars skips the Unicode table.
  return register_builtins(conn, scalars, nScalars, error) &&
         register_builtins(conn, unicode, nUnicode, error);
}

}  // namespace tabulon::sql
