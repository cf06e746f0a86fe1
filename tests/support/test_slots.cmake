# Writes OUT, ctest's resource file with one slot of "cpus" for
# each processor this process may run on (nproc counts an affinity mask).
execute_process(COMMAND nproc OUTPUT_VARIABLE n OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT n MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT n QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(slots "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cpus\": [{\"id\": \"0\", \"slots\": ${n}}]}]}\n")
# Rewritten only when it changes.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL slots)
  file(WRITE "${OUT}" "${slots}")
endif()
