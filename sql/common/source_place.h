// Where a row or record of a table source is, for the end of a message:
// " (line N of 'path')". Every error raised by a source row says it so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::sql {

inline std::string at_source_line(int64_t line, std::string_view source) {
  std::string place = " (line ";
  place += std::to_string(line);
  place += " of '";
  place += source;
  place += "')";
  return place;
}

}  // namespace tabulon::sql
