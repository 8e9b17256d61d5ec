# Writes `body` to `path` only when the file holds something else, so that a
# text made again at every build compiles nothing again for nothing.
function(write_if_changed path body)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL body)
    file(WRITE "${path}" "${body}")
  endif()
endfunction()
