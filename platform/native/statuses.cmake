# Writes the header the native core includes, platform/native/statuses.h, from the
# status table (statuses.tsv): NATIVE_STATUSES(ROW), one ROW(number, name, failed,
# on_linux, on_windows) a status, with nullptr where a form never ends with it, and a
# constant for each name. Run at configure time; the table is a dependency of the
# configure step, and the header is rewritten only when it changes.
function(native_statuses_header table header)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
    file(STRINGS ${table} lines ENCODING UTF-8)
    set(rows)
    set(header_seen FALSE)
    set(numbers)
    set(names)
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
        if(NOT line MATCHES "^([0-9]+)\t(STATUS_[A-Z_]+)\t(OPTIONS|STREAM|DEVICE)\t([^\t\"\\\\]+)\t([^\t\"\\\\]+)$")
            message(FATAL_ERROR "${table}: a row is number, STATUS_NAME, OPTIONS, STREAM "
                "or DEVICE, the words on Linux and on Windows (- for none), apart by tabs; "
                "not \"${line}\"")
        endif()
        set(number ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_2})
        set(failed ${CMAKE_MATCH_3})
        set(words)
        foreach(form_words IN ITEMS "${CMAKE_MATCH_4}" "${CMAKE_MATCH_5}")
            if(form_words STREQUAL "-")
                list(APPEND words nullptr)
            else()
                list(APPEND words "\"${form_words}\"")
            endif()
        endforeach()
        if(number IN_LIST numbers OR name IN_LIST names)
            message(FATAL_ERROR "${table}: status ${number} (${name}) is there twice")
        endif()
        list(APPEND numbers ${number})
        list(APPEND names ${name})
        list(GET words 0 on_linux)
        list(GET words 1 on_windows)
        string(APPEND rows "    ROW(${number}, ${name}, ${failed}, ${on_linux}, ${on_windows}) \\\n")
    endforeach()
    if(NOT rows)
        message(FATAL_ERROR "${table}: no statuses")
    endif()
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
