# Checks the --sh mode of zelta-os: a pipeline through an external program, the usage line and the
# unreadable script file. (No ";" in the scripts: CMake would split the argument there.), each with its exact texts and exit code.
function(pruefen name erwartet_code erwartet_aus erwartet_err)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE aus ERROR_VARIABLE err
                  INPUT_FILE /dev/null)
  if(NOT code STREQUAL "${erwartet_code}" OR NOT aus STREQUAL "${erwartet_aus}" OR NOT err STREQUAL "${erwartet_err}")
    message(FATAL_ERROR "${name}: Code '${code}' (erwartet '${erwartet_code}'), Ausgabe '${aus}' "
                        "(erwartet '${erwartet_aus}'), Fehler '${err}' (erwartet '${erwartet_err}')")
  endif()
endfunction()

pruefen("Pipeline" 0 "HI\n" "" ${PROGRAMM} --sh -c "echo hi | tr a-z A-Z")
pruefen("ohne Skript" 2 "" "Aufruf: --sh -c <befehl>\n" ${PROGRAMM} --sh)
pruefen("-c ohne Text" 2 "" "Aufruf: --sh -c <befehl>\n" ${PROGRAMM} --sh -c)
pruefen("fehlende Datei" 127 "" "sh: /nicht/da.sh: Datei oder Ordner nicht gefunden\n"
        ${PROGRAMM} --sh /nicht/da.sh)
pruefen("Exit-Code" 7 "a\n" "" ${PROGRAMM} --sh -c "echo a\nexit 7\necho b")
pruefen("Syntaxfehler" 2 "" "sh: Syntaxfehler: unerwartet: 'fi'\n" ${PROGRAMM} --sh -c "fi")
