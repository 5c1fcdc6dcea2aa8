// ASCII-only case folding for the SQL layer's keywords, names and option
// words: SQL names compare without regard to ASCII case, while letters beyond
// ASCII stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace tabulon::sql {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace tabulon::sql
