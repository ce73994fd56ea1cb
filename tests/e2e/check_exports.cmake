# nm -D --defined-only on liboxa.so lists exactly the twenty exports.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected AddEventCallback AddStatusCallback AddVpnCallback EnterProvisionInfo GetHostId
  InitEngine RemoveEventCallback RemoveStatusCallback RemoveVpnCallback SetConfig SetPassword
  StartEngine StartTest StartVpn StopEngine StopVpn ToggleByPassQuicL1 ToggleProxyLocalSubnet
  ToggleRemoteDNS VerifyPassword)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
message(STATUS "liboxa exports exactly the twenty names")
