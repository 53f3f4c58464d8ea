# Every source that checks its caches in sanitizer builds
# (QUARLIX_CHECK_CACHES) must include the header that switches the checks
# on: without it they are compiled out in every build, and nothing says so.
# Usage: cmake -DDIRS="dir;dir" -P check-cache-switch.cmake
set(missing "")
foreach(dir ${DIRS})
  file(GLOB_RECURSE files ${dir}/*.cpp ${dir}/*.h)
  foreach(f ${files})
    if(f MATCHES "/quarlix/core/sanitizers\\.h$")
      continue()
    endif()
    file(READ ${f} text)
    if(text MATCHES "QUARLIX_CHECK_CACHES" AND NOT text MATCHES "#include \"quarlix/core/sanitizers\\.h\"")
      list(APPEND missing ${f})
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "uses QUARLIX_CHECK_CACHES without including quarlix/core/sanitizers.h:\n  ${text}")
endif()
message(STATUS "every user of QUARLIX_CHECK_CACHES includes quarlix/core/sanitizers.h")
