# The CSV benchmark reads through the shell's reader and, when Debian's libcsv
# is installed, through libcsv too; nothing else links libcsv.
if(TARGET csv_bench)
  find_library(TABULON_LIBCSV csv)
  find_path(TABULON_LIBCSV_INCLUDE csv.h)
  if(TABULON_LIBCSV AND TABULON_LIBCSV_INCLUDE)
    target_link_libraries(csv_bench PRIVATE ${TABULON_LIBCSV})
    target_include_directories(csv_bench SYSTEM PRIVATE ${TABULON_LIBCSV_INCLUDE})
    target_compile_definitions(csv_bench PRIVATE TABULON_HAVE_LIBCSV=1)
  endif()
endif()
