# Writes the token stylesheet EIN as a C++ string constant into AUS.
file(READ ${EIN} inhalt)
string(FIND "${inhalt}" ")zelta_tokens\"" stelle)
if(NOT stelle EQUAL -1)
  message(FATAL_ERROR "${EIN} enthaelt das Endzeichen der Einbettung")
endif()
file(WRITE ${AUS}.neu "// Generated from ${EIN}.\n#include \"tokens_css.hpp\"\n\nnamespace desktop {\nconst char* const TOKENS_CSS = R\"zelta_tokens(${inhalt})zelta_tokens\";\n}\n")
file(COPY_FILE ${AUS}.neu ${AUS} ONLY_IF_DIFFERENT)
file(REMOVE ${AUS}.neu)
