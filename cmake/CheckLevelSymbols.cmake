# cmake -DNM=nm -DOBJECTS=a.o;b.o -DOWN=namespace -P CheckLevelSymbols.cmake
# Fails when an object built for a wider instruction set defines weak code
# (merged at link time) outside its own namespace: the linker could keep that
# copy for callers built for the baseline. Weak data (V, u: inline constants,
# guard variables) is the same bytes in every build and may be shared.
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C --defined-only ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(shared "")
  foreach(line IN LISTS lines)
    # "address type name": weak code is W.
    if(line MATCHES "^[0-9a-fA-F]+ W (.*)$")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "${OWN}")
        string(APPEND shared "\n  ${name}")
      endif()
    endif()
  endforeach()
  if(shared)
    message(FATAL_ERROR "${object} defines weak code under shared names:${shared}")
  endif()
endforeach()
message(STATUS "no weak code under shared names")
