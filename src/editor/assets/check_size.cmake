# Fails the build when the rendered faceplate does not have the expected size.
file(SIZE "${FILE}" actual)
if(NOT actual EQUAL SIZE)
  file(REMOVE "${FILE}")
  message(FATAL_ERROR "${FILE}: ${actual} bytes, expected ${SIZE}")
endif()
