# Installation, uninstall, migration, the app icon and the self-update of the desktop app.
pkg_check_modules(ZELTA_HINWEIS_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# The installer notice holds the whole design-token stylesheet.
set(ZELTA_TOKENS_CSS ${CMAKE_SOURCE_DIR}/frontend/design-tokens/tokens.css)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELTA_TOKENS_CSS})
file(READ ${ZELTA_TOKENS_CSS} ZELTA_TOKENS_INHALT)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/erzeugt/einrichten/tokens_css.hpp
     CONTENT "#pragma once\n#include <string_view>\ninline constexpr std::string_view TOKENS_CSS = R\"zeltacss(@ZELTA_TOKENS_INHALT@)zeltacss\";\n"
     @ONLY)

add_library(zelta_desktop_einrichten STATIC
  src/symbol/symbol.cpp
  src/einrichten/ico.cpp
  src/einrichten/zip_datei.cpp
  src/einrichten/paket.cpp
  src/einrichten/hinweis.cpp
  src/update/pruefen.cpp
)
target_include_directories(zelta_desktop_einrichten PUBLIC src PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/erzeugt)
target_link_libraries(zelta_desktop_einrichten
  PUBLIC zelta_geraet
  PRIVATE zelta_basis fmt::fmt OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
          PkgConfig::ZELTA_HINWEIS_GTK ${CMAKE_DL_LIBS})

add_executable(desktop_einrichten_tests
  tests/symbol_test.cpp
  tests/paket_test.cpp
)
target_link_libraries(desktop_einrichten_tests PRIVATE zelta_desktop_einrichten zelta_basis GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(desktop_einrichten_tests TEST_PREFIX "desktop_einrichten." DISCOVERY_MODE PRE_TEST
                     DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT "ZELTA_PYTHON=/usr/bin/python3")
