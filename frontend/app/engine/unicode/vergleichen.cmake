# Generates the character tables into AUS and fails when they differ from the checked-in ERWARTET.
execute_process(COMMAND node ${SKRIPT} ${AUS} RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "tabellen-erzeugen.mjs ist gescheitert (${r})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${AUS} ${ERWARTET} RESULT_VARIABLE gleich)
if(NOT gleich EQUAL 0)
  message(FATAL_ERROR "unicode_tabellen.inc weicht von den erzeugten Tabellen ab")
endif()
