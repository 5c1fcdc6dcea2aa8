# The shell's text decoding, line splitting and Unicode functions, built on
# their own so that the SQL layer links them in.
add_library(tabulon_sql_unicode STATIC
  ${PROJECT_SOURCE_DIR}/sql/text_decoder.cpp
  ${PROJECT_SOURCE_DIR}/sql/line_splitter.cpp
  ${PROJECT_SOURCE_DIR}/sql/unicode_functions.cpp)
target_include_directories(tabulon_sql_unicode PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tabulon_sql_unicode PUBLIC tabulon_engine PkgConfig::ICU)
target_compile_options(tabulon_sql_unicode PRIVATE ${TABULON_WARNINGS})

# Its tests and benchmark come from the folders' globs; they are linked to
# it once the whole tree is read.
function(tabulon_link_sql_unicode_users)
  foreach(name text_decoder_test line_splitter_test unicode_functions_test unicode_bench)
    if(TARGET ${name})
      target_link_libraries(${name} PRIVATE tabulon_sql_unicode)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tabulon_link_sql_unicode_users)
