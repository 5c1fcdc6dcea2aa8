// The writers of each family, for the factory in output_writer.cpp.
#pragma once

#include <memory>

#include "sql/output/output_writer.h"

namespace tabulon::sql {

std::unique_ptr<OutputWriter> make_delimited_writer(OutputMode mode, const OutputOptions &options,
                                                    FILE *out);
std::unique_ptr<OutputWriter> make_json_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out);
std::unique_ptr<OutputWriter> make_grid_writer(OutputMode mode, const OutputOptions &options,
                                               FILE *out);

// Appends v in decimal.
void append_integer(OutputBuffer &out, int64_t v);

}  // namespace tabulon::sql
