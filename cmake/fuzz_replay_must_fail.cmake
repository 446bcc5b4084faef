# Runs a replay binary built over a deliberately broken parser and passes only when the replay
# fails on the named corpus file with a report of the checks the test build carries (a sanitizer,
# or the library's own bounds assertions): proof that the corpus replay would catch the fault it is
# there to catch. -DREPLAY=<binary> -DCORPUS=<folder> -DCULPRIT=<file name>
execute_process(COMMAND "${REPLAY}" "${CORPUS}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the replay passed over a broken parser:\n${out}")
endif()
set(report_pattern "ERROR: AddressSanitizer|runtime error:|Assertion '[^']*' failed")
string(REGEX MATCH "${report_pattern}" report_text "${out}")
if(NOT report_text)
  message(FATAL_ERROR "the replay failed without a report (exit ${rc}):\n${out}")
endif()
# The last file named before the report is the one at fault.
string(FIND "${out}" "${report_text}" report)
string(SUBSTRING "${out}" 0 ${report} before)
string(REGEX MATCHALL "fuzz replay: [^\n]*" named "${before}")
list(GET named -1 last)
if(NOT last MATCHES "/${CULPRIT}$")
  message(FATAL_ERROR "the replay blamed ${last}, expected ${CULPRIT}:\n${out}")
endif()
message(STATUS "replay failed as it must (exit ${rc}) on ${CULPRIT}")
