# cmake -DNM=nm -DOBJECTS=a.o;b.o -DOWN=namespace -P CheckLevelSymbols.cmake
# Fails when an object built for a wider instruction set defines a weak
# (link-time merged) symbol outside its own namespace: the linker could keep
# that copy for callers built for the baseline.
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C --defined-only ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(shared "")
  foreach(line IN LISTS lines)
    # "address type name": weak definitions are W, V and u (unique globals).
    if(line MATCHES "^[0-9a-fA-F]+ [WVu] (.*)$")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "${OWN}")
        string(APPEND shared "\n  ${name}")
      endif()
    endif()
  endforeach()
  if(shared)
    message(FATAL_ERROR "${object} defines shared weak symbols:${shared}")
  endif()
endforeach()
message(STATUS "no shared weak symbols")
