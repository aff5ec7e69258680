# Shared by the include-direction checks: the headers a source includes in
# quotes, and the one way a check reports what it found.

# OUT: every header SOURCE includes as "header".
function(csm_quoted_includes SOURCE OUT)
  file(STRINGS ${SOURCE} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(headers)
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    list(APPEND headers "${header}")
  endforeach()
  set(${OUT} ${headers} PARENT_SCOPE)
endfunction()

# Fails the check with one line per fault, when there is any.
function(csm_fail_on_faults)
  if(ARGN)
    list(JOIN ARGN "\n" text)
    message(FATAL_ERROR "${text}")
  endif()
endfunction()
