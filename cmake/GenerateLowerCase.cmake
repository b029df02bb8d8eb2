# Writes the full lower-case mapping of the Unicode character database as two
# sorted C++ tables: the simple mappings of UnicodeData.txt, and the
# unconditional multi-character ones of SpecialCasing.txt (which win).
#   cmake -DUNICODE_DIR=/usr/share/unicode -DOUT=file.inc -P this
# Run at build time, so the tables follow the database Debian packages.
foreach(name UnicodeData SpecialCasing)
  if(NOT EXISTS "${UNICODE_DIR}/${name}.txt")
    message(FATAL_ERROR "no ${UNICODE_DIR}/${name}.txt (Debian package unicode-data)")
  endif()
endforeach()

# Field 14 (index 13) of UnicodeData is the simple lower-case mapping.
set(field "[^;]*;")
string(REPEAT "${field}" 12 twelve)
file(STRINGS "${UNICODE_DIR}/UnicodeData.txt" lines REGEX "^[0-9A-F]+;${twelve}[0-9A-F]+;")
set(simple "")
set(simple_count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+);${twelve}([0-9A-F]+);" _ "${line}")
  string(APPEND simple "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR simple_count "${simple_count} + 1")
endforeach()

# SpecialCasing: code; lower; title; upper; (condition;)? # comment. Only the
# unconditional lines whose lower form is not the code point itself.
file(STRINGS "${UNICODE_DIR}/SpecialCasing.txt" lines REGEX "^[0-9A-F]+; [0-9A-F ]+; [0-9A-F ]*; [0-9A-F ]*; #")
set(special "")
set(special_count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+); ([0-9A-F ]+);" _ "${line}")
  set(code "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" lower)
  if(lower STREQUAL code)
    continue()
  endif()
  string(REPLACE " " ";" parts "${lower}")
  list(LENGTH parts n)
  if(n GREATER 3)
    message(FATAL_ERROR "SpecialCasing maps ${code} to more than three code points")
  endif()
  set(items "")
  foreach(p IN LISTS parts)
    string(APPEND items "0x${p}, ")
  endforeach()
  string(APPEND special "    {0x${code}, {${items}}},\n")
  math(EXPR special_count "${special_count} + 1")
endforeach()
if(simple_count LESS 1000)
  message(FATAL_ERROR "only ${simple_count} lower-case mappings read from ${UNICODE_DIR}/UnicodeData.txt")
endif()

file(WRITE "${OUT}.new"
  "// Generated from ${UNICODE_DIR}/UnicodeData.txt and SpecialCasing.txt; do not edit.\n"
  "// Code point and simple lower-case mapping, ${simple_count} entries in code point order.\n"
  "inline constexpr LowerPair LOWER_SIMPLE[] = {\n${simple}};\n"
  "// Unconditional full mappings to several code points, ${special_count} entries in file order.\n"
  "inline constexpr LowerSpecial LOWER_SPECIAL[] = {\n${special}};\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
