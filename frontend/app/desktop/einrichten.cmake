# Installation, uninstall, migration, the app icon and the self-update of the desktop app.
pkg_check_modules(ZELTA_HINWEIS_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

add_library(zelta_desktop_einrichten STATIC
  src/symbol/symbol.cpp
  src/einrichten/ico.cpp
  src/einrichten/zip_datei.cpp
  src/einrichten/paket.cpp
  src/einrichten/hinweis.cpp
  src/einrichten/installieren.cpp
  src/einrichten/entfernen.cpp
  src/einrichten/altdaten.cpp
  src/update/pruefen.cpp
  src/update/laden.cpp
  src/update/einsetzen.cpp
)
target_include_directories(zelta_desktop_einrichten PUBLIC src)
# The entry and the main window call the installer, uninstall and update modes (main/modi.hpp).
target_link_libraries(zelta_desktop PUBLIC zelta_desktop_einrichten)
target_link_libraries(zelta_desktop_einrichten
  PUBLIC zelta_desktop zelta_geraet
  PRIVATE zelta_server zelta_basis fmt::fmt OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
          PkgConfig::ZELTA_HINWEIS_GTK ${CMAKE_DL_LIBS})

# Their tests, in a program of their own beside the desktop tests (same support library).
file(GLOB ZELTA_EINRICHTEN_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/einrichten/*_test.cpp)
add_executable(desktop_einrichten_tests ${ZELTA_EINRICHTEN_TESTS})
target_link_libraries(desktop_einrichten_tests PRIVATE zelta_desktop_einrichten zelta_desktop_testhilfen
                      GTest::gtest_main)
# The stand-in of the program entry that the tests install, uninstall and update.
add_executable(desktop_einrichten_programm tests/einrichten/programm.cpp)
target_link_libraries(desktop_einrichten_programm PRIVATE zelta_desktop_einrichten)
target_compile_definitions(desktop_einrichten_tests PRIVATE
  ZELTA_EINRICHTEN_PROGRAMM="$<TARGET_FILE:desktop_einrichten_programm>")
add_dependencies(desktop_einrichten_tests desktop_einrichten_programm)
gtest_discover_tests(desktop_einrichten_tests TEST_PREFIX "desktop_einrichten." DISCOVERY_MODE PRE_TEST
                     DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
