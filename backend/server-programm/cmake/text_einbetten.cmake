# Writes the text file EIN into AUS as the C++ constant NAME (a std::string_view in the namespace
# NAMENSRAUM), declared in the header KOPF.
file(READ ${EIN} inhalt)
string(FIND "${inhalt}" ")zelta_text\"" stelle)
if(NOT stelle EQUAL -1)
  message(FATAL_ERROR "${EIN} enthaelt das Endzeichen der Einbettung")
endif()
file(WRITE ${AUS}.neu "// Generated from ${EIN}.\n#include \"${KOPF}\"\n\nnamespace ${NAMENSRAUM} {\nconst std::string_view ${NAME} = R\"zelta_text(${inhalt})zelta_text\";\n}\n")
file(COPY_FILE ${AUS}.neu ${AUS} ONLY_IF_DIFFERENT)
file(REMOVE ${AUS}.neu)
