# Prints the footprint of one firmware image: text, data and bss of its own objects.
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${SIZE} -t ${objects} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size failed for ${NAME}")
endif()
string(REGEX MATCH "[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+[0-9a-f]+[ \t]+\\(TOTALS\\)" m "${out}")
list(LENGTH objects count)
message("footprint ${NAME}: text ${CMAKE_MATCH_1}  data ${CMAKE_MATCH_2}  bss ${CMAKE_MATCH_3}  total ${CMAKE_MATCH_4} bytes (${count} objects)")
