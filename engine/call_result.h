// What one function call answered.
#pragma once

#include <cstdint>
#include <string>

namespace tabulon {

enum class ResultKind { Null, Integer, Text, Error, NoMem };

struct CallResult {
  ResultKind kind = ResultKind::Null;
  int64_t integer = 0;
  std::u16string text16;     // Text: exactly the units handed over
  std::string text;          // Text: its UTF-8 form
  bool text_static = false;  // Text: handed over with a null destructor
  std::string error;         // Error: the message as set; NoMem: "out of memory"

  bool is_null() const { return kind == ResultKind::Null; }
  bool is_error() const { return kind == ResultKind::Error || kind == ResultKind::NoMem; }
};

// Readable form for test failure messages, e.g. "Integer 1", "Text 'ABC'".
std::string describe(const CallResult &r);

}  // namespace tabulon
