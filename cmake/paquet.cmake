# Installation, the Debian package, the journal and the preview's PNG writer.
# Included at the end of the top CMakeLists.txt, once every target exists.
#
# `cmake --install build` lays out a standard tree under CMAKE_INSTALL_PREFIX;
# the example KEL.ini goes to /etc/vesko (where the server reads it) whatever
# the prefix, so a staged install uses DESTDIR. `cpack -G DEB` in the build
# directory (or the target `paquet`) makes vesko_<version>_<arch>.deb with the
# prefix /usr.

include(GNUInstallDirs)

# The journal: libsystemd's header when present, reached only from
# util/signalement.cpp, which opens libsystemd.so.0 once stderr leads to the
# journal (no program links it).
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
if(SYSTEMD_FOUND)
  target_include_directories(vesko_util PRIVATE ${SYSTEMD_INCLUDE_DIRS})
  target_link_libraries(vesko_util PRIVATE ${CMAKE_DL_LIBS})
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/util/signalement.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS VESKO_AVEC_JOURNAL)
else()
  message(STATUS "libsystemd not found: events go to stderr only")
endif()

# The preview writes PNG pages through libpng (client only).
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(vesko_client PRIVATE PkgConfig::PNG)

set(VESKO_CONF_DIR "/etc/vesko" CACHE PATH "Where the package puts the example KEL.ini")

# Manual pages and the changelog (changelog.gz: a native package), gzipped
# at build time (-n: no name nor time stamp in the header, so the package is
# reproducible).
set(_gen ${CMAKE_BINARY_DIR}/paquet)
set(VESKO_VERSION ${PROJECT_VERSION})  # for the @VESKO_VERSION@ of the templates
set(_gzips)
foreach(page vesko.1 vesko-client.1 vesko-tenue.1 KEL.ini.5 vesko-tables.5)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page} ${_gen}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${_gen}/man/${page}.gz
    COMMAND gzip -9nf -k ${_gen}/man/${page}
    DEPENDS ${_gen}/man/${page} ${CMAKE_SOURCE_DIR}/packaging/man/${page}
    COMMENT "gzip ${page}" VERBATIM)
  list(APPEND _gzips ${_gen}/man/${page}.gz)
  string(REGEX MATCH "[0-9]$" _section ${page})
  install(FILES ${_gen}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${_gen}/changelog @ONLY)
add_custom_command(OUTPUT ${_gen}/changelog.gz
  COMMAND gzip -9nf -k ${_gen}/changelog
  DEPENDS ${_gen}/changelog ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "gzip changelog" VERBATIM)
list(APPEND _gzips ${_gen}/changelog.gz)
add_custom_target(vesko_pages_man ALL DEPENDS ${_gzips})

install(TARGETS vesko RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vesko-ligne RUNTIME DESTINATION ${VESKO_LIBEXEC_DIR})
if(TARGET vesko-client)
  install(TARGETS vesko-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The converter, which only the two programs above execute.
install(TARGETS vesko-conversion RUNTIME DESTINATION ${VESKO_LIBEXEC_DIR})
# The SIP device's module, which the two programs above load for a `sip:`
# port (device/chargement_sip.h).
install(TARGETS vesko-sip LIBRARY DESTINATION ${VESKO_LIBEXEC_DIR})
# The hold without systemd, a shell script that runs the programs beside it:
# copied next to them in the build tree too, for the tests.
configure_file(${CMAKE_SOURCE_DIR}/packaging/vesko-tenue ${CMAKE_BINARY_DIR}/vesko-tenue COPYONLY)
install(PROGRAMS packaging/vesko-tenue DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/Vesko._Fonction.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/vesko)
file(GLOB _xml_en_plus CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/Vesko.*.xml)
list(FILTER _xml_en_plus EXCLUDE REGEX "Vesko\\._Fonction\\.xml$")
if(_xml_en_plus)
  install(FILES ${_xml_en_plus} DESTINATION ${CMAKE_INSTALL_DATADIR}/vesko)
endif()
install(FILES packaging/KEL.ini DESTINATION ${VESKO_CONF_DIR})
install(FILES packaging/copyright ${_gen}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The activation file and the user unit name the executable by its installed
# path, known only at install time (CPack installs with the prefix /usr).
# install(CODE) sees only its own variables: hand it the source folder first.
install(CODE "set(VESKO_PACKAGING_DIR \"${CMAKE_SOURCE_DIR}/packaging\")")
install(CODE [[
  foreach(modele IN ITEMS
      "Vesko.Fonction.service.in|share/dbus-1/services/Vesko.Fonction.service"
      "vesko.service.in|lib/systemd/user/vesko.service"
      "vesko-tenue.service.in|lib/systemd/user/vesko-tenue.service")
    string(REPLACE "|" ";" modele "${modele}")
    list(GET modele 0 source)
    list(GET modele 1 cible)
    set(VESKO_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
    set(cible "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${cible}")
    configure_file("${VESKO_PACKAGING_DIR}/${source}" "${cible}" @ONLY)
    file(CHMOD "${cible}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${cible}")
    message(STATUS "Installing: ${cible}")
  endforeach()
]])

# The Debian package. DESTDIR staging with the prefix /usr, so that the
# absolute /etc/vesko lands inside the package and the paths written at
# install time are the installed ones.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesko)
set(CPACK_PACKAGE_VENDOR "Vesko")
set(CPACK_PACKAGE_CONTACT "Vesko <vesko@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended fax-sending server driven over D-Bus")
# CPack puts the summary on the Description line and indents each line below.
# string(CONCAT) joins the lines as they are: a list would turn every
# semicolon of the text into a separator.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Vesko sends the fax jobs a business application puts into its database.\n"
  "Driven over the session bus (object Vesko.Fonction), it polls the queue every\n"
  "ten seconds, sends each due job through the fax device of the configured\n"
  "port with retries, and records every outcome. The session bus starts it on\n"
  "demand; where the session runs systemd it is supervised as a user unit.")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "default-dbus-session-bus | dbus-session-bus")
# Plain text is set in a monospaced font; PostScript is run by ghostscript;
# vesko-tenue runs a bus of its own (dbus-daemon, and dbus-send to see the
# server on it); a session bus of another make is enough for the rest.
# libpq5 and libsystemd0 are opened at their first use, never linked: the
# PostgreSQL engine needs the first ([Base] Connexion), the journal's named
# fields the second.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "dbus-daemon, fonts-dejavu-core, ghostscript, libpq5, libsystemd0")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vesko.example.org/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# prerm: removing the package stops every hold and every server still running
# from the programs it removes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/prerm)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/paquet)
include(CPack)

# `ninja -C build paquet`: the .deb in build/paquet/.
add_custom_target(paquet
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Debian package" VERBATIM)

# The package test builds its own .deb with this CPack.
if(TARGET test_paquet)
  target_compile_definitions(test_paquet PRIVATE VESKO_CPACK="${CMAKE_CPACK_COMMAND}")
endif()
