# The DOS programs as DOS users get software, into build/dos/: a FreeDOS package
# (paneltls.zip: 8.3 names, APPINFO\PANELTLS.LSM, BIN\ and DOC\PANELTLS\) and a
# 1.44 MB floppy image (paneltls.img) holding the three programs, the README and the
# licence. Both come out byte for byte the same from build to build: the files carry
# the release's time, and nothing of the machine or the moment goes in.
paneltools_find_tool(ZIP zip zip)
paneltools_find_tool(MFORMAT mformat mtools)
paneltools_find_tool(MCOPY mcopy mtools)
include(${PROJECT_SOURCE_DIR}/cmake/release-date.cmake)

# The texts with DOS line ends.
set(DOS_TEXT_DIR ${CMAKE_BINARY_DIR}/text)
configure_file(${PROJECT_SOURCE_DIR}/packaging/dos/README.TXT ${DOS_TEXT_DIR}/README.TXT
    @ONLY NEWLINE_STYLE DOS)
configure_file(${PROJECT_SOURCE_DIR}/packaging/dos/PANELTLS.LSM ${DOS_TEXT_DIR}/PANELTLS.LSM
    @ONLY NEWLINE_STYLE DOS)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${DOS_TEXT_DIR}/LICENSE.TXT
    @ONLY NEWLINE_STYLE DOS)

paneltools_dos_files(dos_files)
# One argument for the script: the names apart by commas.
string(REPLACE ";" "," dos_files "${dos_files}")
set(DOS_ZIP ${CMAKE_BINARY_DIR}/paneltls.zip)
set(DOS_IMAGE ${CMAKE_BINARY_DIR}/paneltls.img)
add_custom_command(OUTPUT ${DOS_ZIP} ${DOS_IMAGE}
    COMMAND ${CMAKE_COMMAND}
        -DDISK_DIR=${DOS_DISK_DIR} -DTEXT_DIR=${DOS_TEXT_DIR}
        -DSTAGE_DIR=${CMAKE_BINARY_DIR}/package -DZIP_FILE=${DOS_ZIP} -DIMAGE_FILE=${DOS_IMAGE}
        -DPROGRAMS=${dos_files} -DEPOCH=${PANELTOOLS_RELEASE_EPOCH} -DZIP=${ZIP} -DMFORMAT=${MFORMAT} -DMCOPY=${MCOPY}
        -P ${PROJECT_SOURCE_DIR}/cmake/make-dos-package.cmake
    DEPENDS ${DOS_PROGRAMS} ${PROJECT_SOURCE_DIR}/cmake/make-dos-package.cmake
        ${DOS_TEXT_DIR}/README.TXT ${DOS_TEXT_DIR}/PANELTLS.LSM ${DOS_TEXT_DIR}/LICENSE.TXT
    COMMENT "FreeDOS package and floppy image"
    VERBATIM)
add_custom_target(dos_package ALL DEPENDS ${DOS_ZIP} ${DOS_IMAGE})
