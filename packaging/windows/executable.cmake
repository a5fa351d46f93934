# What makes the cross-built vemra-tally-connector.exe a program to ship,
# included by src/CMakeLists.txt in the Windows build: its resources (icon,
# manifest, version information; the doctor's too) and, after each link, its
# symbols moved to vemra-tally-connector.exe.debug beside it, which the
# stripped executable names in a GNU debuglink so that gdb finds them.
set(exe_target vemra-tally-connector)
set(gen ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
file(MAKE_DIRECTORY ${gen})

# The icon comes from the tray's own artwork, drawn by packaging/icon_png.cpp.
# That tool runs here while the executable is built, so it is compiled with
# the build host's compiler, not the cross-compiler.
find_program(VEMRA_HOST_CXX NAMES g++ c++ REQUIRED)
set(icon_tool ${gen}/icon-png-host)
set(icon_tool_sources
  ${PROJECT_SOURCE_DIR}/packaging/icon_png.cpp
  ${PROJECT_SOURCE_DIR}/src/tray/icon.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/tray_image.cpp)
file(GLOB icon_tool_headers ${PROJECT_SOURCE_DIR}/src/core/*.hpp ${PROJECT_SOURCE_DIR}/src/tray/*.hpp)
add_custom_command(OUTPUT ${icon_tool}
  COMMAND ${VEMRA_HOST_CXX} -std=c++20 -O1 ${VEMRA_WARNINGS}
    -I${PROJECT_SOURCE_DIR}/src ${icon_tool_sources} -o ${icon_tool} -lz
  DEPENDS ${icon_tool_sources} ${icon_tool_headers} ${PROJECT_SOURCE_DIR}/src/platform/shell.hpp
  COMMENT "Compiling the icon tool for the build host"
  VERBATIM)
set(VEMRA_RC_ICON ${gen}/${exe_target}.ico)
add_custom_command(OUTPUT ${VEMRA_RC_ICON}
  COMMAND ${icon_tool} ${VEMRA_RC_ICON}
  DEPENDS ${icon_tool}
  COMMENT "Writing the executable's icon"
  VERBATIM)

# "Copyright: 2026 Vemra AI" in the package's copyright file.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/copyright copyright_line REGEX "^Copyright: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: (.*)$" "Copyright \\1. All rights reserved." VEMRA_RC_COPYRIGHT "${copyright_line}")
# The connector and the doctor each have their own manifest and version
# information (which names the program), from the one template, and the
# product's icon.
foreach(rc_target ${exe_target} vemra-tally-doctor)
  set(VEMRA_RC_NAME ${rc_target})
  set(VEMRA_RC_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/${rc_target}.manifest)
  if(rc_target STREQUAL exe_target)
    set(VEMRA_RC_DESCRIPTION "Vemra AI Tally Connector")
  else()
    set(VEMRA_RC_DESCRIPTION "Vemra AI Tally Connector doctor: checks why the connector does not work")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/vemra-tally-connector.rc.in ${gen}/${rc_target}.rc @ONLY)
  target_sources(${rc_target} PRIVATE ${gen}/${rc_target}.rc)
  # windres reports no dependencies of its own.
  set_source_files_properties(${gen}/${rc_target}.rc PROPERTIES OBJECT_DEPENDS "${VEMRA_RC_ICON};${VEMRA_RC_MANIFEST}")
endforeach()

# The shipped executable carries no symbols; the .debug file keeps them for
# reading crash addresses, and stays in the build folder. Both are in
# PROJECT_BINARY_DIR, the executable's RUNTIME_OUTPUT_DIRECTORY.
find_program(VEMRA_MINGW_OBJCOPY ${VEMRA_MINGW_TRIPLET}-objcopy REQUIRED)
add_custom_command(TARGET ${exe_target} POST_BUILD
  COMMAND ${VEMRA_MINGW_OBJCOPY} --only-keep-debug ${exe_target}.exe ${exe_target}.exe.debug
  # The debuglink holds the file's name and checksum, so it is added from
  # the folder both files are in.
  COMMAND ${VEMRA_MINGW_OBJCOPY} --strip-all --add-gnu-debuglink=${exe_target}.exe.debug ${exe_target}.exe
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  BYPRODUCTS ${PROJECT_BINARY_DIR}/${exe_target}.exe.debug
  COMMENT "Moving the symbols to ${exe_target}.exe.debug"
  VERBATIM)
