# The day of this version, from the latest entry of the package's changelog: the time of
# the files in the DOS zip and floppy image and the LSM's date, so that they come out
# the same from build to build (as SOURCE_DATE_EPOCH, by Debian's convention).
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in signatures REGEX "^ -- ")
list(GET signatures 0 latest)
string(REGEX REPLACE "^ -- .*>  " "" PANELTOOLS_RELEASE_TIME "${latest}")
execute_process(COMMAND date -u -d "${PANELTOOLS_RELEASE_TIME}" +%s
    OUTPUT_VARIABLE PANELTOOLS_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -d "${PANELTOOLS_RELEASE_TIME}" +%Y-%m-%d
    OUTPUT_VARIABLE PANELTOOLS_RELEASE_DAY OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
