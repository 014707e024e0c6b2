# Script mode: LIBRARY (the shared library), EXPECTED (a file with one function name a line).
# The library's dynamic symbol table must define exactly these functions and no others.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed (${rc}) on ${LIBRARY}:\n${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>": T, W and i are the kinds of defined function symbols.
  if(line MATCHES "^[0-9a-fA-F]+ ([TWi]) ([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(unexpected ${exported})
list(REMOVE_ITEM unexpected ${expected})
list(LENGTH expected expected_count)
list(LENGTH exported exported_count)
if(missing OR unexpected)
  list(JOIN missing "\n  " missing_text)
  list(JOIN unexpected "\n  " unexpected_text)
  message(FATAL_ERROR "export list differs: ${exported_count} functions exported, "
          "${expected_count} expected\nmissing:\n  ${missing_text}\nunexpected:\n  "
          "${unexpected_text}")
endif()
message(STATUS "${exported_count} functions exported, as expected")
