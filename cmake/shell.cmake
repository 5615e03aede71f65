# The window shell (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator) and the program `vessaro`.
# Kept out of vessaro_core: the core never sees GTK.

# The reply-capable script message handler came with WebKitGTK 2.40.
pkg_check_modules(SHELL_GUI REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1>=2.40 ayatana-appindicator3-0.1)
pkg_check_modules(SHELL_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(SHELL_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

set(vessaro_generated_dir ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${vessaro_generated_dir})

# Build-time tool that turns files into C++ sources.
add_executable(vessaro_embed src/shell/embed/embed_assets.cpp)
target_link_libraries(vessaro_embed PRIVATE PkgConfig::SHELL_BROTLI PkgConfig::SHELL_GLIB)

add_custom_command(
  OUTPUT ${vessaro_generated_dir}/shell_icons.cpp
  COMMAND vessaro_embed icons ${vessaro_generated_dir}/shell_icons.cpp
          ${CMAKE_SOURCE_DIR}/icons/icon.png ${CMAKE_SOURCE_DIR}/icons/32x32.png
  DEPENDS vessaro_embed ${CMAKE_SOURCE_DIR}/icons/icon.png ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the icons")

file(GLOB vessaro_shell_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(vessaro_shell STATIC ${vessaro_shell_sources} ${vessaro_generated_dir}/shell_icons.cpp)
target_link_libraries(vessaro_shell PUBLIC vessaro_core PkgConfig::SHELL_GUI PkgConfig::SHELL_BROTLI)

# An asset table from a folder of web files: `name` becomes a library defining embedded_assets().
function(vessaro_embed_assets name dist)
  set(out ${vessaro_generated_dir}/${name}.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dist}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND vessaro_embed assets ${out} ${dist}
    DEPENDS vessaro_embed ${files}
    COMMENT "Embedding ${dist}")
  add_library(${name} STATIC ${out})
  target_link_libraries(${name} PUBLIC vessaro_shell)
endfunction()

# The web UI's build output (`npm run build` in ui/). The C++ suites never need it: the shell's
# tests embed a small fixture instead. Until the UI is built the program is left out of the
# default build, so a C++-only build still works; `make run` and `make test` build the UI first.
set(VESSARO_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist CACHE PATH "The web UI's build output to embed")
vessaro_embed_assets(vessaro_ui_assets ${VESSARO_UI_DIST})
add_executable(vessaro src/main.cpp)
# `app::run` sits in the core yet drives the shell, so the two archives refer to each other.
target_link_libraries(vessaro PRIVATE
  "$<LINK_GROUP:RESCAN,vessaro_core,vessaro_shell,vessaro_ui_assets>")
if(NOT EXISTS ${VESSARO_UI_DIST}/index.html)
  message(STATUS "vessaro: no web UI build in ${VESSARO_UI_DIST}; the program is left out of the "
                 "default build (run `npm run build` in ui/, or `make run`)")
  set_target_properties(vessaro vessaro_ui_assets PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()

if(VESSARO_BUILD_TESTS)
  vessaro_embed_assets(vessaro_shell_test_assets ${CMAKE_SOURCE_DIR}/tests/shell/dist)
  # tests/ defines test_shell after this file is read.
  function(vessaro_wire_shell_tests)
    if(TARGET test_shell)
      target_link_libraries(test_shell PRIVATE vessaro_shell_test_assets vessaro_shell)
    endif()
    # The whole-program test works the program's window as a user (and a window manager) would.
    if(TARGET test_program)
      pkg_check_modules(TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
      target_link_libraries(test_program PRIVATE PkgConfig::TEST_X11)
    endif()
    # The whole-program test runs the real binary, which exists only with the UI's build output.
    if(TARGET test_program AND EXISTS ${VESSARO_UI_DIST}/index.html)
      add_dependencies(test_program vessaro)
      target_compile_definitions(test_program PRIVATE VESSARO_PROGRAM="$<TARGET_FILE:vessaro>")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vessaro_wire_shell_tests)
endif()
