# Runs at install time: writes the desktop entry with the installed executable's absolute path
# (quoted by the desktop-entry rules) and refreshes the desktop and icon caches when the tools exist.
# Inputs: VELMORA_TEMPLATE, VELMORA_BINDIR and VELMORA_DATADIR (relative to the prefix or absolute).
foreach(v VELMORA_BINDIR VELMORA_DATADIR)
  if(IS_ABSOLUTE "${${v}}")
    set(${v}_FULL "${${v}}")
  else()
    set(${v}_FULL "${CMAKE_INSTALL_PREFIX}/${${v}}")
  endif()
endforeach()

# Inside double quotes \ " ` $ take a backslash and % is doubled; then every backslash is
# doubled again because the key-file string level unescapes first.
set(program "${VELMORA_BINDIR_FULL}/velmora-client")
string(REPLACE "\\" "\\\\" q "${program}")
string(REPLACE "\"" "\\\"" q "${q}")
string(REPLACE "`" "\\`" q "${q}")
string(REPLACE "$" "\\$" q "${q}")
string(REPLACE "%" "%%" q "${q}")
string(REPLACE "\\" "\\\\" q "${q}")
set(VELMORA_EXEC "\"${q}\"")

set(apps "$ENV{DESTDIR}${VELMORA_DATADIR_FULL}/applications")
configure_file("${VELMORA_TEMPLATE}" "${apps}/app.velmora.Client.desktop" @ONLY)
message(STATUS "Installing: ${apps}/app.velmora.Client.desktop")

if(NOT DEFINED ENV{DESTDIR} OR "$ENV{DESTDIR}" STREQUAL "")
  find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${UPDATE_DESKTOP_DATABASE}" -q "${apps}")
  endif()
  find_program(GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
  if(GTK_UPDATE_ICON_CACHE AND EXISTS "${VELMORA_DATADIR_FULL}/icons/hicolor/index.theme")
    execute_process(COMMAND "${GTK_UPDATE_ICON_CACHE}" -q -t -f "${VELMORA_DATADIR_FULL}/icons/hicolor")
  endif()
endif()
