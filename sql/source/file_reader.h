// The byte readers of the table sources: a file by path, and an open stream
// (standard input). Their errors name the input and the reason.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "sql/source/byte_reader.h"

namespace tabulon::sql {

// Opens path for reading; null with *error ("cannot open 'path': reason").
std::unique_ptr<ByteReader> open_file_reader(const std::string &path, std::string *error);

// Reads an open stream it does not own; name is how messages call it. A
// stream with a file descriptor is read through it, so that a terminal gives
// each line as it is typed.
std::unique_ptr<ByteReader> stream_reader(FILE *stream, const std::string &name);

}  // namespace tabulon::sql
