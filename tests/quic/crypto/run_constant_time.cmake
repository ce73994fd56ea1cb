# Runs constant_time_check under valgrind's memcheck.
#   -DPROGRAM=<constant_time_check> -DMODE=library|table -DEXPECT=clean|flagged
# clean: memcheck must report no error (and the program must succeed).
# flagged: memcheck must report a secret-dependent address or jump: the
# check is shown able to fail. Without valgrind the test is skipped (exit
# code 77, SKIP_RETURN_CODE), with a message; it never passes silently.
find_program(VALGRIND valgrind)
if(NOT VALGRIND)
  message("valgrind not found: the constant-time check is skipped (install Debian's valgrind)")
  cmake_language(EXIT 77)
endif()
set(fields "")
if(MODE STREQUAL "library")
  # The real CPU's X25519 fields: valgrind's CPU hides some it can run.
  execute_process(COMMAND ${PROGRAM} host-fields OUTPUT_VARIABLE fields RESULT_VARIABLE st)
  if(NOT st EQUAL 0)
    message(FATAL_ERROR "constant_time_check host-fields failed")
  endif()
endif()
execute_process(
  COMMAND ${VALGRIND} --tool=memcheck --error-exitcode=99 --leak-check=no --track-origins=yes
          --num-callers=30 ${PROGRAM} ${MODE} ${fields}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
message("${out}${err}")
set(secret_use "(Conditional jump or move depends on uninitialised value|Use of uninitialised value of size)")
if(EXPECT STREQUAL "clean")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "memcheck found secret-dependent behaviour or the program failed (status ${status})")
  endif()
elseif(EXPECT STREQUAL "flagged")
  if(NOT status EQUAL 99 OR NOT err MATCHES "${secret_use}")
    message(FATAL_ERROR "memcheck did not flag the table lookup (status ${status})")
  endif()
  message("memcheck flagged the table lookup, as it must")
else()
  message(FATAL_ERROR "EXPECT must be clean or flagged")
endif()
