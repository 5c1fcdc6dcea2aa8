# The shell's output modes and the display-width measure they align by.
add_library(tabulon_output STATIC
  ${PROJECT_SOURCE_DIR}/sql/output_writer.cpp
  ${PROJECT_SOURCE_DIR}/sql/output_delimited.cpp
  ${PROJECT_SOURCE_DIR}/sql/output_json.cpp
  ${PROJECT_SOURCE_DIR}/sql/output_table.cpp
  ${PROJECT_SOURCE_DIR}/sql/display_width.cpp)
target_include_directories(tabulon_output PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tabulon_output PUBLIC tabulon_engine PkgConfig::ICU)
target_compile_options(tabulon_output PRIVATE ${TABULON_WARNINGS})
