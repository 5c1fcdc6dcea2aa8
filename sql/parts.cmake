# Self-contained parts of the shell's SQL layer: the CSV reader and the
# built-in scalar functions. A library of their own, so that their tests and
# benchmark link them without the rest of the SQL layer.
add_library(tabulon_sql_parts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/csv_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scalar_functions.cpp)
# value.h (the engine's value types) is reached as "value.h", as builtin.h
# includes it.
target_include_directories(tabulon_sql_parts PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine)
target_compile_options(tabulon_sql_parts PRIVATE ${TABULON_WARNINGS})
