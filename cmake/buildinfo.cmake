# Writes OUT, the C++ source of the build field that -v prints: BUILD when
# it is given, else the commit the sources in SRC were built from, else the
# build date (SOURCE_DATE_EPOCH when set, so a package build is
# reproducible).
#   cmake -DOUT=buildinfo.cpp -DSRC=dir [-DBUILD=text] -P buildinfo.cmake
set(field "${BUILD}")
if(field STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse --short=12 HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT commit STREQUAL "")
      set(field "${commit}")
    endif()
  endif()
endif()
if(field STREQUAL "")
  string(TIMESTAMP field "%Y-%m-%d" UTC)
endif()
# Only printable text goes into the source.
string(REGEX REPLACE "[^-A-Za-z0-9_.:+ ]" "" field "${field}")
set(body "// Made at build time; not to be edited.\n#include <string>\n\nextern const std::string build;\nconst std::string build = \"${field}\";\n")
include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")
write_if_changed("${OUT}" "${body}")
