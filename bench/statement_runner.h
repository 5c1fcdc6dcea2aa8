// One statement through a Session as the shell runs it, on `threads`
// threads (1: the main connection alone), its setup run once first, output
// to /dev/null; each benchmark iteration runs the statement once.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "engine/connection.h"
#include "sql/session.h"

inline void RunStatement(benchmark::State &state, size_t threads, const std::string &setup, const std::string &sql) {
  tabulon::Connection conn;
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    state.SkipWithError("cannot load the module");
    return;
  }
  FILE *devnull = std::fopen("/dev/null", "w");
  {
    tabulon::sql::Session session(conn, nullptr);
    tabulon::sql::FormatOptions format;
    if (!session.use_threads(threads, TABULON3_ICU_BUILD_MODULE, &error) ||
        (!setup.empty() && session.run_script(setup, format, devnull, stderr) != 0)) {
      state.SkipWithError("the setup failed");
    }
    for (auto _ : state) {
      if (session.run_script(sql, format, devnull, stderr) != 0) state.SkipWithError("the statement failed");
    }
  }
  std::fclose(devnull);
  conn.close();
}
