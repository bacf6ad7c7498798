# One folder of src/ = one module group = one static library zelta_<folder>.
#
#   zelta_modul(<folder> QUELLEN <file.cpp>... NUTZT <folder>... [BIBLIOTHEKEN <target>...])
#
# NUTZT names the lower folders whose public header (<folder>/<folder>.hpp) this folder may
# include; the library links exactly those. BIBLIOTHEKEN are outside libraries. The include check
# (cmake/module_pruefen.cmake) reads the table this function writes and refuses an include of a
# folder that is not named here, of another folder's internal header, and any cycle.

set(ZELTA_MODUL_TABELLE ${CMAKE_BINARY_DIR}/zelta_module.txt)
file(WRITE ${ZELTA_MODUL_TABELLE}.neu "")
set_property(GLOBAL PROPERTY ZELTA_MODULE "")

function(zelta_modul ordner)
  cmake_parse_arguments(M "" "" "QUELLEN;NUTZT;BIBLIOTHEKEN" ${ARGN})
  set(ziel zelta_${ordner})
  add_library(${ziel} STATIC ${M_QUELLEN})
  target_include_directories(${ziel} PUBLIC ${ZELTA_SERVER_SRC})
  foreach(unten IN LISTS M_NUTZT)
    if(NOT TARGET zelta_${unten})
      message(FATAL_ERROR "${ordner} nutzt ${unten}, das noch nicht definiert ist: "
                          "ein Ordner nutzt nur Ordner, die vor ihm stehen (src/CMakeLists.txt).")
    endif()
    target_link_libraries(${ziel} PUBLIC zelta_${unten})
  endforeach()
  # Every library shares the precompiled header and so the definitions its users see.
  target_link_libraries(${ziel} PUBLIC ${M_BIBLIOTHEKEN} ${ZELTA_PCH_BIBLIOTHEKEN})
  if(TARGET zelta_pch)
    target_precompile_headers(${ziel} REUSE_FROM zelta_pch)
  endif()
  file(APPEND ${ZELTA_MODUL_TABELLE}.neu "${ordner}:${M_NUTZT}\n")
  set_property(GLOBAL APPEND PROPERTY ZELTA_MODULE ${ordner})
endfunction()
