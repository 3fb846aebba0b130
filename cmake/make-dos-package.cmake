# Makes the FreeDOS package and the floppy image (see dos-package.cmake) from the disk
# folder's programs (PROGRAMS: their DOS names, apart by commas, in the list's order)
# and the DOS texts. Run with cmake -P.
set(ENV{TZ} UTC)                   # zip and mtools write local times
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
set(ENV{MTOOLSRC} /dev/null)       # no user's or system's mtools settings
set(ENV{MTOOLS_SKIP_CHECK} 1)

if(NOT PROGRAMS)
    message(FATAL_ERROR "PROGRAMS: the DOS names of the programs, apart by commas")
endif()
string(REPLACE "," ";" programs "${PROGRAMS}")
set(programs_in_bin)
set(programs_on_disk)
foreach(program IN LISTS programs)
    list(APPEND programs_in_bin BIN/${program})
    list(APPEND programs_on_disk ${DISK_DIR}/${program})
endforeach()
set(texts DOC/PANELTLS/README.TXT DOC/PANELTLS/LICENSE.TXT)

# The package's tree, every file with the release's time.
set(files APPINFO/PANELTLS.LSM ${programs_in_bin} ${texts})
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/APPINFO ${STAGE_DIR}/BIN ${STAGE_DIR}/DOC/PANELTLS)
file(COPY ${TEXT_DIR}/PANELTLS.LSM DESTINATION ${STAGE_DIR}/APPINFO)
file(COPY ${programs_on_disk} DESTINATION ${STAGE_DIR}/BIN)
file(COPY ${TEXT_DIR}/README.TXT ${TEXT_DIR}/LICENSE.TXT DESTINATION ${STAGE_DIR}/DOC/PANELTLS)
foreach(name IN LISTS files)
    execute_process(COMMAND touch -d @${EPOCH} ${STAGE_DIR}/${name} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# zip adds to an archive that is there: a new one each time. -X leaves out the owner
# and the extra time fields, -D the folder entries; the order is the list's.
file(REMOVE ${ZIP_FILE})
execute_process(COMMAND ${ZIP} -X -D -9 -q ${ZIP_FILE} ${files}
    WORKING_DIRECTORY ${STAGE_DIR} COMMAND_ERROR_IS_FATAL ANY)

# A 1.44 MB FAT12 floppy with a fixed serial number and label; the files keep their time.
file(REMOVE ${IMAGE_FILE})
execute_process(COMMAND ${MFORMAT} -i ${IMAGE_FILE} -C -f 1440 -N 50414E4C -v PANELTOOLS ::
    COMMAND_ERROR_IS_FATAL ANY)
foreach(name IN LISTS programs_in_bin texts)
    get_filename_component(dos_name ${name} NAME)
    execute_process(COMMAND ${MCOPY} -i ${IMAGE_FILE} -m ${STAGE_DIR}/${name} ::${dos_name}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
