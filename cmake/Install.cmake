# Install rules and the Debian package.
#
# Layout under the prefix (GNUInstallDirs decides libdir, e.g.
# lib/x86_64-linux-gnu for /usr on Debian, lib for /usr/local):
#   <libdir>/tabulon/libtabulon3_icu.so      the module a host dlopen()s
#   include/tabulon3/tabulon3_host.h         the host interface, for host implementers
#   bin/tabulon-icu                          the shell, when it is part of the build
#   <libdir>/pkgconfig/tabulon3-icu.pc       module path and header flags
#   share/doc/tabulon3-icu/                  README and reference documentation
#
# Components: "runtime" (module, shell, docs) and "development" (header,
# pkg-config file). A plain `cmake --install` and the package take both.

include(GNUInstallDirs)

set(TABULON_MODULE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/tabulon")
set(TABULON_HEADER_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/tabulon3")
set(TABULON_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tabulon3-icu")
set(TABULON_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS tabulon3_icu
  LIBRARY DESTINATION "${TABULON_MODULE_INSTALL_DIR}" COMPONENT runtime)

install(FILES "${PROJECT_SOURCE_DIR}/host/tabulon3_host.h"
  DESTINATION "${TABULON_HEADER_INSTALL_DIR}" COMPONENT development)

if(TARGET tabulon-icu)
  install(TARGETS tabulon-icu
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
  # Where the installed module sits as seen from the installed shell, so that
  # the shell can find it without the build tree.
  file(RELATIVE_PATH TABULON_MODULE_FROM_BINDIR "/${CMAKE_INSTALL_BINDIR}"
       "/${TABULON_MODULE_INSTALL_DIR}/libtabulon3_icu.so")
  target_compile_definitions(tabulon-icu PRIVATE
    TABULON3_ICU_MODULE_FROM_BINDIR="${TABULON_MODULE_FROM_BINDIR}")
endif()

install(FILES
    "${PROJECT_SOURCE_DIR}/docs/functions.md"
    "${PROJECT_SOURCE_DIR}/docs/host-interface.md"
  DESTINATION "${TABULON_DOC_INSTALL_DIR}" COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${TABULON_DOC_INSTALL_DIR}" COMPONENT runtime OPTIONAL)

# The pkg-config file names absolute paths, so it is written when installing:
# only then is the prefix known (`cmake --install --prefix`, or /usr under
# cpack). It is made in a scratch directory keyed by the destination, so that
# installs into different staging directories at the same time share no file.
set(TABULON_PC_INSTALL_CODE [=[
  set(TABULON_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TABULON_PC_VERSION "@PROJECT_VERSION@")
  foreach(_tabulon_var LIBDIR INCLUDEDIR)
    set(_tabulon_dir "@CMAKE_INSTALL_LIBDIR@")
    if(_tabulon_var STREQUAL "INCLUDEDIR")
      set(_tabulon_dir "@CMAKE_INSTALL_INCLUDEDIR@")
    endif()
    if(IS_ABSOLUTE "${_tabulon_dir}")
      set(TABULON_PC_${_tabulon_var} "${_tabulon_dir}")
    else()
      set(TABULON_PC_${_tabulon_var} "\${prefix}/${_tabulon_dir}")
    endif()
  endforeach()
  set(_tabulon_dest "@TABULON_PKGCONFIG_INSTALL_DIR@")
  if(NOT IS_ABSOLUTE "${_tabulon_dest}")
    set(_tabulon_dest "${CMAKE_INSTALL_PREFIX}/${_tabulon_dest}")
  endif()
  string(MD5 _tabulon_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(_tabulon_scratch "@PROJECT_BINARY_DIR@/CMakeFiles/tabulon3-icu-pc/${_tabulon_key}")
  configure_file("@PROJECT_SOURCE_DIR@/cmake/tabulon3-icu.pc.in"
                 "${_tabulon_scratch}/tabulon3-icu.pc" @ONLY)
  file(INSTALL DESTINATION "${_tabulon_dest}" TYPE FILE
       FILES "${_tabulon_scratch}/tabulon3-icu.pc")
  file(REMOVE_RECURSE "${_tabulon_scratch}")
]=])
string(CONFIGURE "${TABULON_PC_INSTALL_CODE}" TABULON_PC_INSTALL_CODE @ONLY)
install(CODE "${TABULON_PC_INSTALL_CODE}" COMPONENT development)

# The staging-install test installs this very tree; tell it how.
if(TARGET install_test)
  target_compile_definitions(install_test PRIVATE
    TABULON_CMAKE_COMMAND="${CMAKE_COMMAND}"
    TABULON_BUILD_DIR="${PROJECT_BINARY_DIR}"
    TABULON_VERSION="${PROJECT_VERSION}"
    TABULON_PKG_CONFIG="${PKG_CONFIG_EXECUTABLE}"
    TABULON_C_COMPILER="${CMAKE_C_COMPILER}"
    TABULON_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    TABULON_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
    TABULON_INSTALL_INCLUDEDIR="${CMAKE_INSTALL_INCLUDEDIR}"
    TABULON_INSTALL_DATAROOTDIR="${CMAKE_INSTALL_DATAROOTDIR}"
    TABULON_HAVE_SHELL=$<BOOL:$<TARGET_EXISTS:tabulon-icu>>)
  # Everything it installs must have been built.
  add_dependencies(install_test tabulon3_icu)
  if(TARGET tabulon-icu)
    add_dependencies(install_test tabulon-icu)
  endif()
endif()

# Debian package: `cpack -G DEB` in a build tree (scripts/package.sh does it
# all). Dependencies come from dpkg-shlibdeps over the installed binaries.
set(CPACK_PACKAGE_NAME "tabulon3-icu")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tabulon")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ICU Unicode text functions for the Tabulon SQL engine")
set(CPACK_PACKAGE_CONTACT "Tabulon developers <tabulon-devel@tabulon.invalid>")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "database")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary first and indents these lines into the long form.
set(CPACK_PACKAGE_DESCRIPTION
"A module that a Tabulon host loads into a database connection. It adds
case-insensitive LIKE over Unicode simple case folding, whole-string
regular-expression matching with ICU, locale-sensitive upper() and lower(),
and icu_load_collation() for locale collation sequences.

The package holds the module, the host interface header, a pkg-config file
that gives the module's path, the tabulon-icu shell and the reference
documentation.")
include(CPack)
