# The status tables: the native forms' (platform/native/statuses.tsv) and the host
# programs' beyond it (daemon/statuses.tsv), with the same columns. Each is read once at
# configure time (it is a dependency of the configure step) into global properties, so
# that every folder of a build finds a status by its name: PANELTOOLS_STATUSES (the
# names, in the tables' order) and PANELTOOLS_STATUS_<NAME>_<COLUMN> (NUMBER, FAILED,
# LINUX, WINDOWS; "-" where that form never ends with it). A number or a name in two
# rows, in one table or in two, stops the configure.

# Reads table, whose failed column holds one of the words given after it.
function(paneltools_read_statuses table)
    set(kinds ${ARGN})
    list(JOIN kinds "|" kinds_pattern)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
    file(STRINGS ${table} lines ENCODING UTF-8)
    get_property(names GLOBAL PROPERTY PANELTOOLS_STATUSES)
    get_property(numbers GLOBAL PROPERTY PANELTOOLS_STATUS_NUMBERS)
    set(header_seen FALSE)
    set(read 0)
    foreach(line IN LISTS lines)
        if(line MATCHES "^#" OR line STREQUAL "")
            continue()
        endif()
        if(NOT header_seen)
            if(NOT line STREQUAL "number\tname\tfailed\tlinux\twindows")
                message(FATAL_ERROR "${table}: the first line that is no comment names the "
                    "columns (number, name, failed, linux, windows), not \"${line}\"")
            endif()
            set(header_seen TRUE)
            continue()
        endif()
        # Five fields a row, apart by tabs; the words hold neither a quote nor a
        # backslash, so that they go into the C++ text as they are.
        if(NOT line MATCHES "^([0-9]+)\t(STATUS_[A-Z_]+)\t(${kinds_pattern})\t([^\t\"\\\\]+)\t([^\t\"\\\\]+)$")
            message(FATAL_ERROR "${table}: a row is number, STATUS_NAME, ${kinds}, the "
                "words on Linux and on Windows (- for none), apart by tabs; not \"${line}\"")
        endif()
        set(number ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_2})
        if(number IN_LIST numbers OR name IN_LIST names)
            message(FATAL_ERROR "${table}: status ${number} (${name}) is there twice")
        endif()
        list(APPEND numbers ${number})
        list(APPEND names ${name})
        set_property(GLOBAL PROPERTY PANELTOOLS_STATUS_${name}_NUMBER ${number})
        set_property(GLOBAL PROPERTY PANELTOOLS_STATUS_${name}_FAILED ${CMAKE_MATCH_3})
        set_property(GLOBAL PROPERTY PANELTOOLS_STATUS_${name}_LINUX "${CMAKE_MATCH_4}")
        set_property(GLOBAL PROPERTY PANELTOOLS_STATUS_${name}_WINDOWS "${CMAKE_MATCH_5}")
        set_property(GLOBAL APPEND PROPERTY PANELTOOLS_STATUS_ROWS_${table} ${name})
        math(EXPR read "${read} + 1")
    endforeach()
    if(read EQUAL 0)
        message(FATAL_ERROR "${table}: no statuses")
    endif()
    set_property(GLOBAL PROPERTY PANELTOOLS_STATUSES ${names})
    set_property(GLOBAL PROPERTY PANELTOOLS_STATUS_NUMBERS ${numbers})
endfunction()

# Sets variable to the column (NUMBER, FAILED, LINUX, WINDOWS) of the status name.
function(paneltools_status_field variable name column)
    get_property(names GLOBAL PROPERTY PANELTOOLS_STATUSES)
    if(NOT name IN_LIST names)
        message(FATAL_ERROR "no status ${name} in the status tables")
    endif()
    get_property(value GLOBAL PROPERTY PANELTOOLS_STATUS_${name}_${column})
    set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# The rows of a table, ROW(number, name, failed, on_linux, on_windows) each, with nullptr
# where a form never ends with it, one a line of a macro's body.
function(paneltools_status_rows variable table)
    get_property(names GLOBAL PROPERTY PANELTOOLS_STATUS_ROWS_${table})
    set(rows)
    foreach(name IN LISTS names)
        set(words)
        foreach(column IN ITEMS NUMBER FAILED LINUX WINDOWS)
            paneltools_status_field(${column} ${name} ${column})
        endforeach()
        foreach(form_words IN ITEMS "${LINUX}" "${WINDOWS}")
            if(form_words STREQUAL "-")
                list(APPEND words nullptr)
            else()
                list(APPEND words "\"${form_words}\"")
            endif()
        endforeach()
        list(GET words 0 on_linux)
        list(GET words 1 on_windows)
        string(APPEND rows "    ROW(${NUMBER}, ${name}, ${FAILED}, ${on_linux}, ${on_windows}) \\\n")
    endforeach()
    set(${variable} "${rows}" PARENT_SCOPE)
endfunction()

# Writes the header the native core includes, platform/native/statuses.h, from the native
# forms' table: NATIVE_STATUSES(ROW), one ROW(number, name, failed, on_linux, on_windows)
# a status, and a constant for each name. The header is rewritten only when it changes.
function(native_statuses_header table header)
    paneltools_read_statuses(${table} OPTIONS STREAM DEVICE)
    paneltools_status_rows(rows ${table})
    set(text "// Written by the build from platform/native/statuses.tsv (statuses.cmake): the \
status\n// table, one ROW(number, name, failed, on_linux, on_windows) a status. Edit the \
table.\n#ifndef PLATFORM_NATIVE_STATUSES_H\n#define PLATFORM_NATIVE_STATUSES_H\n\n\
#define NATIVE_STATUSES(ROW) \\\n${rows}\n\
#define NATIVE_STATUS_NUMBER(number, name, failed, on_linux, on_windows) \\\n\
    constexpr int name = number;\n\
NATIVE_STATUSES(NATIVE_STATUS_NUMBER)\n\
#undef NATIVE_STATUS_NUMBER\n\n#endif\n")
    file(CONFIGURE OUTPUT ${header} CONTENT "${text}" @ONLY)
endfunction()
