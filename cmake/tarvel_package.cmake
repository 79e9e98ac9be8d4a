# Install rules and the Debian packages (cpack -G DEB): the station in tarvel-calib, the simulator in
# tarvel-calib-sim. scripts/package.sh builds both and runs lintian on them.
include(GNUInstallDirs)

set(TARVEL_DEB_STATION tarvel-calib)
set(TARVEL_DEB_SIM tarvel-calib-sim)
set(TARVEL_DEB_REVISION 1)
set(TARVEL_DEB_VERSION ${PROJECT_VERSION}-${TARVEL_DEB_REVISION})
set(TARVEL_DEB_MAINTAINER "Tarvel team <station@tarvel.example>")

# The architecture of the binaries, not of the machine building them: a cross build names the target.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(TARVEL_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(TARVEL_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
  set(TARVEL_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TARVEL_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Symbols bound at start, so the relocation tables can be read-only for the whole run.
target_link_options(tarvel_calib PRIVATE -Wl,-z,relro,-z,now)
if(TARGET station_sim)
  target_link_options(station_sim PRIVATE -Wl,-z,relro,-z,now)
endif()

install(TARGETS tarvel_calib RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
if(TARGET station_sim)
  install(TARGETS station_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
endif()
# The line database's schema and rights, for its keepers to read (the station applies its own copy).
install(DIRECTORY src/line_db/sql/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvel-calib/line-db COMPONENT station
  FILES_MATCHING PATTERN "*.sql")
install(FILES packaging/tarvel_calib.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT station)
install(FILES packaging/tarvel_calib.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT station)

# Man pages and Debian changelogs go in compressed the reproducible way (no name, no time in the header).
find_program(TARVEL_GZIP gzip REQUIRED)
set(TARVEL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${TARVEL_PACKAGING_OUT})
function(tarvel_gzip_file source out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TARVEL_GZIP} -9n -c ${source} > ${out}
    DEPENDS ${source} VERBATIM)
endfunction()
configure_file(packaging/changelog.Debian ${TARVEL_PACKAGING_OUT}/changelog.Debian @ONLY)
tarvel_gzip_file(${TARVEL_PACKAGING_OUT}/changelog.Debian ${TARVEL_PACKAGING_OUT}/changelog.Debian.gz)
tarvel_gzip_file(${CMAKE_SOURCE_DIR}/packaging/tarvel_calib.1 ${TARVEL_PACKAGING_OUT}/tarvel_calib.1.gz)
tarvel_gzip_file(${CMAKE_SOURCE_DIR}/packaging/station_sim.1 ${TARVEL_PACKAGING_OUT}/station_sim.1.gz)
tarvel_gzip_file(${CMAKE_SOURCE_DIR}/packaging/station_sim.5 ${TARVEL_PACKAGING_OUT}/station_sim.5.gz)
add_custom_target(tarvel_packaging_files ALL DEPENDS ${TARVEL_PACKAGING_OUT}/changelog.Debian.gz
  ${TARVEL_PACKAGING_OUT}/tarvel_calib.1.gz ${TARVEL_PACKAGING_OUT}/station_sim.1.gz
  ${TARVEL_PACKAGING_OUT}/station_sim.5.gz)

install(FILES ${TARVEL_PACKAGING_OUT}/tarvel_calib.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT station)
install(FILES ${TARVEL_PACKAGING_OUT}/station_sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
install(FILES ${TARVEL_PACKAGING_OUT}/station_sim.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT sim)
# Something to start from: a settings file with every key at its default, one of a bench of four positions, and the demo's benches and seed.
install(FILES packaging/tarvel_calib.json packaging/tarvel_calib.bench.json DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TARVEL_DEB_STATION}/examples
  COMPONENT station)
install(FILES sim/benches/demo_three_phase.json sim/benches/demo.json sim/benches/self_calibration.json
  sim/benches/inspection.json DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TARVEL_DEB_SIM}/examples/benches COMPONENT sim)
install(FILES sim/server/seeds/demo.json DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TARVEL_DEB_SIM}/examples/seeds
  COMPONENT sim)
foreach(pair "station;${TARVEL_DEB_STATION}" "sim;${TARVEL_DEB_SIM}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${TARVEL_PACKAGING_OUT}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # The packages go to the line computers, not into Debian: no bug report to close.
  file(WRITE ${TARVEL_PACKAGING_OUT}/${package}.lintian-overrides
    "${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${TARVEL_PACKAGING_OUT}/${package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARVEL_DEB_STATION})
set(CPACK_PACKAGE_VENDOR "Tarvel")
set(CPACK_PACKAGE_CONTACT ${TARVEL_DEB_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL station)
if(TARGET station_sim)
  list(APPEND CPACK_COMPONENTS_ALL sim)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEL_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVEL_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Drivers Qt loads at run time, which the library scan cannot see: the run records and the line database.
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "libqt5sql5-sqlite, libqt5sql5-psql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_STATION_PACKAGE_NAME ${TARVEL_DEB_STATION})
# Plugins are loaded at run time, so the library scan cannot see them: the run records need Qt's SQLite
# driver (the platform plugins come with libqt5gui5, which the scan finds). The toolkit's own Russian texts
# (buttons of its dialogs) come from the translations.
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "libqt5sql5-sqlite")
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "qttranslations5-l10n")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME ${TARVEL_DEB_SIM})
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STATION_DESCRIPTION "production-line station for calibrating electricity meters
The station drives two serial ports, one meter with a built-in radio module on
each, and works against the production server. After the operator signs in,
the user's permissions choose one of two roles.

The calibration station finds the reference meter and the meter under
calibration, corrects the calibration coefficients until both agree, tests the
load relay and the radio module and records the calibration on the server.

The final-inspection station writes a settings preset, walks the operator
through the seal, relay, pulse-output and module checks and records the pass.")
set(CPACK_DEBIAN_SIM_DESCRIPTION "virtual meters and server stand-in for the Tarvel meter station
station_sim runs virtual electricity meters on pseudo-terminals, each
answering the meter command protocol, and a stand-in for the production
server over HTTPS on the loopback address. With it the station can be tried,
demonstrated and tested without meters or a server.")
include(CPack)
