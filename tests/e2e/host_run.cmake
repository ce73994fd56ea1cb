# A scripted oxa-host run in a fresh working directory: InitEngine, SetConfig,
# StartEngine, the provisioning answer from options, the sample provisioning
# answer, layer one activating against a gateway that never answers, the
# provisioning time-out (60 s, which the host record cannot shorten),
# StopEngine and the stopped indication. Then a configuration error.
set(work ${WORK_DIR})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(
  COMMAND ${HOST} --config ${CONFIG} --username demo --pin pin-SECRET-77 --until-idle
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 150)
set(expected
  "engine: StartEngine -> "
  "status: Null/Stoped"
  "status: Unauthorized/Activating/Waiting_Provision_Req"
  "event: NotProvisionedIndication"
  "status: Unauthorized/Activating/OTAP_Authenticating"
  "status: Unauthorized/Activating/L1_Activating"
  "status: Unauthorized/Activate_Failure/Provision_Timeout"
  "engine: StopEngine"
  "event: DeviceProvisionResp"
  "status: Null/Stopping/Stopping_Begin"
  "status: Null/Stopping/Network_Engine_Stopping"
  "status: Null/Stoped"
  "event: DeviceStopedIndication"
  "engine: stopped")
set(position 0)
foreach(line IN LISTS expected)
  string(SUBSTRING "${out}" ${position} -1 rest)
  string(FIND "${rest}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing, in order: '${line}'\n--- output:\n${out}\n--- stderr:\n${err}")
  endif()
  math(EXPR position "${position} + ${at} + 1")
endforeach()
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "exit status ${rc}, expected 1 (stopped after a failure)\n${out}\n${err}")
endif()
file(READ ${work}/debug.log log)
foreach(text IN ITEMS "${out}" "${err}" "${log}")
  string(FIND "${text}" "pin-SECRET-77" leak)
  if(NOT leak EQUAL -1)
    message(FATAL_ERROR "the PIN reached the output or the log")
  endif()
endforeach()

# An unknown key is an error naming its line.
file(WRITE ${work}/bad.conf "# comment\ntolm_endpoint_hostname=x\nno_such_key=1\n")
execute_process(COMMAND ${HOST} --config ${work}/bad.conf
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
string(FIND "${err}" "bad.conf:3: unknown key 'no_such_key'" at)
if(NOT rc EQUAL 2 OR at EQUAL -1)
  message(FATAL_ERROR "bad configuration: status ${rc}\n${err}")
endif()

# A PIN or password file that others may read is refused before the engine
# starts, naming the file but never showing its content.
file(WRITE ${work}/pin "pin-SECRET-77\n")
file(CHMOD ${work}/pin PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
foreach(option IN ITEMS --pin-file --password-file)
  execute_process(COMMAND ${HOST} --config ${CONFIG} ${option} ${work}/pin
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
  string(FIND "${err}" "${option}: ${work}/pin must not be accessible by group or others" at)
  string(FIND "${out}${err}" "pin-SECRET-77" leak)
  if(NOT rc EQUAL 2 OR at EQUAL -1 OR NOT leak EQUAL -1 OR NOT out STREQUAL "")
    message(FATAL_ERROR "${option} with a group-readable file: status ${rc}\n${out}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
message(STATUS "oxa-host scripted run passed")
