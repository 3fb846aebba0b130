# Where cmake --install puts things (GNUInstallDirs): the Linux programs and panelsim in
# bin/, the manual pages in share/man/man1/ (docs/), the DOS programs under their DOS
# names with their README in share/paneltools/dos/, the sigrok protocol decoder in
# share/libsigrokdecode/decoders/panel/, the licence and the changelog in
# share/doc/paneltools/. And the Debian package of all that, made by the package target.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/cmake/release-date.cmake)
find_program(GZIP gzip REQUIRED)

# The programs of the list (cmake/programs.cmake) in their Linux form, and the host
# programs of its second table.
paneltools_programs(programs)
list(TRANSFORM programs PREPEND linux_)
paneltools_host_programs(host_programs)
set(host_targets)
foreach(name IN LISTS host_programs)
    paneltools_host_program_field(target ${name} TARGET)
    list(APPEND host_targets ${target})
endforeach()
install(TARGETS ${programs} ${host_targets} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The host programs' systemd units, shipped and not enabled. They are written when they
# are installed, not when the build is configured, so that they name each program where
# this install puts it: under cmake --install's --prefix, or /usr in the package. The
# variables filled in: @NAME_PATH@ for each host program (@PANELD_PATH@), and
# @SOCKET_FOLDER@, paneld's sockets' folder.
set(unit_code "set(SOCKET_FOLDER \"${PANELTOOLS_SOCKET_FOLDER}\")\n")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(bin_dir "${CMAKE_INSTALL_BINDIR}")
else()
    set(bin_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
set(units)
foreach(name IN LISTS host_programs)
    paneltools_host_program_field(target ${name} TARGET)
    string(TOUPPER ${name} NAME)
    string(APPEND unit_code "set(${NAME}_PATH \"${bin_dir}/$<TARGET_FILE_NAME:${target}>\")\n")
    paneltools_host_program_field(program_units ${name} UNITS)
    list(APPEND units ${program_units})
endforeach()
# A folder of this install's own for the written units: two installs at once (a prefix
# and the package) do not share one.
string(APPEND unit_code "string(MD5 install_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")\n"
    "set(unit_dir \"${PROJECT_BINARY_DIR}/packaging/units/\${install_key}\")\n"
    "set(written)\n")
foreach(unit IN LISTS units)
    string(REGEX REPLACE "\\.in$" "" installed ${unit})
    string(APPEND unit_code
        "configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}\" "
        "\"\${unit_dir}/${installed}\" @ONLY)\n"
        "list(APPEND written \"\${unit_dir}/${installed}\")\n")
endforeach()
string(APPEND unit_code "file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" "
    "TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \${written})\n")
install(CODE "${unit_code}")

# The same units for the tests, written when the build is, naming the build's own
# programs: ${PROJECT_BINARY_DIR}/packaging/build-units/.
set(PANELTOOLS_BUILD_UNITS_DIR ${PROJECT_BINARY_DIR}/packaging/build-units)
set(SOCKET_FOLDER ${PANELTOOLS_SOCKET_FOLDER})
foreach(name IN LISTS host_programs)
    paneltools_host_program_field(target ${name} TARGET)
    string(TOUPPER ${name} NAME)
    set(${NAME}_PATH "$<TARGET_FILE:${target}>")
endforeach()
foreach(unit IN LISTS units)
    string(REGEX REPLACE "\\.in$" "" installed ${unit})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}
        ${PROJECT_BINARY_DIR}/packaging/build-units.in/${installed} @ONLY)
    file(GENERATE OUTPUT ${PANELTOOLS_BUILD_UNITS_DIR}/${installed}
        INPUT ${PROJECT_BINARY_DIR}/packaging/build-units.in/${installed})
endforeach()

if(PANELTOOLS_WITH_DOS)
    paneltools_dos_files(dos_files)
    list(TRANSFORM dos_files PREPEND ${DOS_PROGRAM_DIR}/disk/)
    install(FILES ${dos_files} ${DOS_PROGRAM_DIR}/text/README.TXT
        DESTINATION ${CMAKE_INSTALL_DATADIR}/paneltools/dos)
endif()

# libsigrokdecode looks in libsigrokdecode/decoders/ of each data directory
# ($XDG_DATA_DIRS: /usr/local/share and /usr/share unless set otherwise), and in
# $SIGROKDECODE_DIR.
install(FILES ${PROJECT_SOURCE_DIR}/sigrok/panel/__init__.py ${PROJECT_SOURCE_DIR}/sigrok/panel/pd.py
    DESTINATION ${CMAKE_INSTALL_DATADIR}/libsigrokdecode/decoders/panel)

# Debian's place for the licence is the copyright file, uncompressed; a native package's
# changelog is changelog.gz, compressed without a name or time.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog
            > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} RENAME copyright)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/appliance.menu DESTINATION ${doc_dir}/examples)

# The menu that panelmenu@.service runs, /etc/paneltools/panelmenu.menu: the sample, for
# the administrator to make the machine's own, root's alone (0644); a conffile of the
# package, so that an upgrade keeps what was made of it. Its folder is the prefix's etc/,
# and /etc for the prefix /usr (as GNUInstallDirs has it), so that cmake --install
# --prefix P puts it in P/etc/ and the package in /etc/.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(paneltools_etc /etc)
    else()
        set(paneltools_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${paneltools_etc}/paneltools\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         RENAME panelmenu.menu FILES \"${PROJECT_SOURCE_DIR}/docs/examples/appliance.menu\")
")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "/etc/paneltools/panelmenu.menu\n")

# The Debian package: native (no revision), its libraries found by dpkg-shlibdeps (from
# dpkg-dev, with file), the programs stripped.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the paneltools authors <paneltools@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "programs that drive the panel, a serial text display with two switches")
set(CPACK_PACKAGE_DESCRIPTION "\
The panel is a device on a serial line with two text lines, two switches and a
16-bit identifier. panelmon (panelmon2 for the second port) shows the panel's
identifier and follows its switches until a key is pressed; paneltext writes
one or two texts to its lines. Both take the device (a built-in port or a USB
serial adapter) for themselves alone and give it back as they found it.
paneld shares the panel among the clients of a Unix socket and brings it back
after a replug or a power cycle; its systemd units are shipped, not enabled.
panelmenu puts a menu from a file on the panel's two switches, in front of
paneld's other clients for a while, with a sample appliance menu.
panellcdd serves LCDd's client/server protocol on TCP port 13666, so that
LCDproc's clients (lcdproc, lcdexec, IO::LCDproc) draw on the panel through
paneld; its units are shipped, not enabled.
panelmqtt bridges the panel to an MQTT broker (TLS, a password), with Home
Assistant's discovery: its lines, switches and identifier as a device.
.
panelsim plays the panel at the far end of a pty, a cable or DOSBox's
null-modem TCP link, with a terminal view or a script.
.
A protocol decoder for sigrok (sigrok-cli, PulseView) names the panel's frames
in a logic analyser's capture of the line, or in panelsim's own.
.
The package also holds the same programs for DOS, under their DOS names.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sigrok-cli | pulseview")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
include(CPack)
