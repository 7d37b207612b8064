# The layer_check for the platform's private headers (per_system.h,
# posix/*.h, windows/*.h): these are src/platform/'s alone, but the layer's
# include folder links to that whole folder, so no build above it stops at
# one. Instead, every source of the programs outside src/platform/ (under
# src/, fuzz/ and bench/) is read, and one that includes such a header fails
# the check, named. The platform's own unit tests may include them.
# Usage: cmake -DSOURCE_DIR=<the source tree> -P private_headers.cmake
set(pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]platform/(per_system\\.h|posix/|windows/)")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp
     ${SOURCE_DIR}/fuzz/*.h ${SOURCE_DIR}/fuzz/*.cpp
     ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/bench/*.cpp)
set(found)
foreach(source IN LISTS sources)
  if(source MATCHES "^src/platform/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "${pattern}")
  foreach(line IN LISTS includes)
    list(APPEND found "${source}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " found)
  message(FATAL_ERROR "The platform's private headers are included from outside src/platform/:\n  ${found}")
endif()
