# Script mode: PROGRAM, ARGS (a list), STATUS. Runs the program and passes when it ends with
# exactly STATUS and its output carries no sanitizer report.
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${arguments}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")
if(output MATCHES "(AddressSanitizer|LeakSanitizer|ThreadSanitizer|UndefinedBehaviorSanitizer|runtime error:)")
  message(FATAL_ERROR "a sanitizer report (exit status ${rc}):\n${output}")
endif()
if(NOT rc STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${rc}, expected ${STATUS}:\n${output}")
endif()
