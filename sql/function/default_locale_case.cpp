/*
 * Decides whether a one-argument upper or lower call gets ICU's default locale as its second
 * argument.
 */
#include "sql/function/default_locale_case.h"

#include <unicode/uloc.h>

#include "sql/common/ascii.h"

namespace tabulon::sql {

bool bind_case_mapping_with_default_locale(const Connection &conn, std::string_view name, int nArg,
                                           std::string *locale) {
  if (nArg != 1) return false;
  if (!ascii_iequal(name, "upper") && !ascii_iequal(name, "lower")) return false;
  // *locale is written only once every test has passed.
  if (!conn.same_callback(name, 1, 2)) return false;
  *locale = uloc_getDefault();
  return true;
}

}  // namespace tabulon::sql
