# The programs built from the main flows, one row each: the native Linux and Windows
# programs are made from it (add_native_programs, which each form's CMakeLists.txt
# calls), their --help and --version take their words from it, and the DOS build, the
# FreeDOS package, the manual pages and the installed set take their names from it. A
# new program is a new row here, its main flow (apps/) and its manual page (docs/man/).
#
# A row: paneltools_program(NAME ...), with
#   FLOW            its main flow, an object library of apps/
#   LINUX, WINDOWS  its default device on each form (--device changes it)
#   KEYBOARD        it reads keys: it links the form's keyboard, else none
#   PURPOSE         --help's line under the usage
#   OPERANDS        what the usage shows after the options ([--] [TEXT0 [TEXT1]])
#   TAKES_OPERANDS  the arguments that are no options are its own; without it, one is
#                   refused (and on DOS the command tail is not read)
#   OPTION, MEANING its one option of its own (given or not: native_option_given) and
#                   --help's words for it
#   STREAM          standard output carries its own stream: its last words (the
#                   time-out's) go to standard error
#   FORM_OPTION, FORM_MEANING, FORM_DEFINITIONS, for FORM linux or windows: an option
#                   only that form has, shown in the usage before OPTION and explained
#                   under the purpose, and the definitions that build its code in
#   PAGE            the program whose manual page it shares (a link to that page);
#                   without it, its own page docs/man/NAME.1
#   DOS             on DOS too: its 8.3 file name, its port (com1, com2) and the form of
#                   its receive queue (serial_queue, or serial_no_queue for a program
#                   that never reads from the panel)
# The usage begins with "[--device PATH]" on Linux and "[--device COMn]" on Windows.
# The texts go into C++ strings: no quote, and \\n for a line break.
#
# The rows are kept in global properties (PANELTOOLS_PROGRAMS, the names in order, and
# PANELTOOLS_PROGRAM_<NAME>_<FIELD>), so that every folder of a build reads them.

set(PANELTOOLS_PROGRAM_FIELDS FLOW LINUX WINDOWS KEYBOARD PURPOSE OPERANDS TAKES_OPERANDS
    OPTION MEANING STREAM PAGE LINUX_OPTION LINUX_MEANING LINUX_DEFINITIONS WINDOWS_OPTION
    WINDOWS_MEANING WINDOWS_DEFINITIONS DOS)

function(paneltools_program name)
    cmake_parse_arguments(PARSE_ARGV 1 row "KEYBOARD;TAKES_OPERANDS;STREAM"
        "FLOW;LINUX;WINDOWS;PURPOSE;OPERANDS;OPTION;MEANING;PAGE;LINUX_OPTION;LINUX_MEANING;WINDOWS_OPTION;WINDOWS_MEANING"
        "LINUX_DEFINITIONS;WINDOWS_DEFINITIONS;DOS")
    if(row_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "program ${name}: unknown fields ${row_UNPARSED_ARGUMENTS}")
    endif()
    foreach(field IN ITEMS FLOW LINUX WINDOWS PURPOSE)
        if(NOT DEFINED row_${field})
            message(FATAL_ERROR "program ${name}: no ${field}")
        endif()
    endforeach()
    if(DEFINED row_OPTION AND NOT DEFINED row_MEANING)
        message(FATAL_ERROR "program ${name}: OPTION ${row_OPTION} without its MEANING")
    endif()
    list(LENGTH row_DOS dos_fields)
    if(NOT dos_fields EQUAL 0 AND NOT dos_fields EQUAL 3)
        message(FATAL_ERROR "program ${name}: DOS is the file name, the port and the queue")
    endif()
    if(dos_fields EQUAL 3)
        list(GET row_DOS 0 dos_file)
        set(stem_length 0)
        if(dos_file MATCHES "^([A-Z0-9_]+)\\.COM$")
            string(LENGTH "${CMAKE_MATCH_1}" stem_length)
        endif()
        if(stem_length EQUAL 0 OR stem_length GREATER 8)
            message(FATAL_ERROR "program ${name}: ${dos_file} is no DOS name (at most eight "
                "capitals or digits, then .COM)")
        endif()
    endif()
    get_property(names GLOBAL PROPERTY PANELTOOLS_PROGRAMS)
    if(name IN_LIST names)
        message(FATAL_ERROR "program ${name}: a second row")
    endif()
    set_property(GLOBAL APPEND PROPERTY PANELTOOLS_PROGRAMS ${name})
    foreach(field IN LISTS PANELTOOLS_PROGRAM_FIELDS)
        set_property(GLOBAL PROPERTY PANELTOOLS_PROGRAM_${name}_${field} "${row_${field}}")
    endforeach()
endfunction()

# Sets variable to the field of the program (empty where its row does not give it).
function(paneltools_program_field variable name field)
    get_property(value GLOBAL PROPERTY PANELTOOLS_PROGRAM_${name}_${field})
    set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# Sets variable to the names of the programs, in the table's order: all of them, or
# with DOS those that are built for DOS too.
function(paneltools_programs variable)
    get_property(names GLOBAL PROPERTY PANELTOOLS_PROGRAMS)
    if(ARGN STREQUAL "DOS")
        set(on_dos)
        foreach(name IN LISTS names)
            paneltools_program_field(dos ${name} DOS)
            if(dos)
                list(APPEND on_dos ${name})
            endif()
        endforeach()
        set(names ${on_dos})
    endif()
    set(${variable} ${names} PARENT_SCOPE)
endfunction()

# Sets variable to the DOS file names of the programs built for DOS, in the table's order.
function(paneltools_dos_files variable)
    paneltools_programs(names DOS)
    set(files)
    foreach(name IN LISTS names)
        paneltools_program_field(dos ${name} DOS)
        list(GET dos 0 file)
        list(APPEND files ${file})
    endforeach()
    set(${variable} ${files} PARENT_SCOPE)
endfunction()

# Every program of the table on one native form (linux, windows), into directory: its
# words for the core, its main flow, the form's keyboard or none, and the form's serial
# layer and the libraries after it (ARGN). The target is FORM_NAME (linux_panelmon).
function(add_native_programs form directory)
    if(form STREQUAL "linux")
        set(placeholder PATH)
    elseif(form STREQUAL "windows")
        set(placeholder COMn)
    else()
        message(FATAL_ERROR "no native form ${form}")
    endif()
    string(TOUPPER ${form} FORM)
    paneltools_programs(names)
    foreach(name IN LISTS names)
        foreach(field IN LISTS PANELTOOLS_PROGRAM_FIELDS)
            paneltools_program_field(${field} ${name} ${field})
        endforeach()
        set(form_option "${${FORM}_OPTION}")
        set(usage "[--device ${placeholder}]")
        set(purpose "${PURPOSE}")
        if(form_option)
            string(APPEND usage " [${form_option}]")
            string(APPEND purpose "\\n${form_option}: ${${FORM}_MEANING}")
        endif()
        if(OPTION)
            string(APPEND usage " [${OPTION}]")
        endif()
        if(OPERANDS)
            string(APPEND usage " ${OPERANDS}")
        endif()
        if(KEYBOARD)
            set(keyboard platform_${form}_keyboard)
        else()
            set(keyboard platform_no_keyboard)
        endif()
        add_native_program(${form} ${name} ${directory} ${FLOW} ${${FORM}} ${keyboard}
            "${usage}" "${purpose}" ${ARGN})
        set(target ${form}_${name})
        if(OPTION)
            target_compile_definitions(${target} PRIVATE NATIVE_OPTION="${OPTION}"
                NATIVE_OPTION_MEANING="${MEANING}")
        endif()
        if(TAKES_OPERANDS)
            target_compile_definitions(${target} PRIVATE NATIVE_TAKES_OPERANDS=true)
        endif()
        if(STREAM)
            target_compile_definitions(${target} PRIVATE NATIVE_OUTPUT_IS_STREAM=true)
        endif()
        if(${FORM}_DEFINITIONS)
            target_compile_definitions(${target} PRIVATE ${${FORM}_DEFINITIONS})
        endif()
    endforeach()
endfunction()

# --- The table ---

# As on DOS, panelmon and paneltext take the first port and panelmon2 the second.
set(monitor_purpose "Shows the panel identifier on line 0 and follows the switches on line 1 \
until a key is pressed.")
paneltools_program(panelmon FLOW panelmon_main LINUX /dev/ttyS0 WINDOWS COM1 KEYBOARD
    PURPOSE "${monitor_purpose}"
    DOS PANELMON.COM com1 serial_queue)
# DOS file names have at most eight letters: panelmon2 and paneltext do not fit. DOS cuts
# a typed command to eight letters, so "paneltext" runs PANELTEX.COM there, while
# "panelmon2" would run PANELMON.COM, the COM1 monitor: hence PANELMN2.COM.
paneltools_program(panelmon2 FLOW panelmon_main LINUX /dev/ttyS1 WINDOWS COM2 KEYBOARD
    PURPOSE "${monitor_purpose}" PAGE panelmon
    DOS PANELMN2.COM com2 serial_queue)
paneltools_program(paneltext FLOW paneltext_main LINUX /dev/ttyS0 WINDOWS COM1
    PURPOSE "Readies the panel and writes TEXT0 to line 0, TEXT1 to line 1 (three or more: none)."
    OPERANDS "[--] [TEXT0 [TEXT1]]" TAKES_OPERANDS
    DOS PANELTEX.COM com1 serial_no_queue)
# Only panelctl is a client of paneld's socket too, on Linux (platform/linux/socket_client.cpp).
paneltools_program(panelctl FLOW panelctl_main LINUX /dev/ttyS0 WINDOWS COM1
    PURPOSE "Writes each command read (0 TEXT, 1 TEXT) to its line and reports the switches as lines."
    OPTION --follow MEANING "goes on reporting events after the end of input" STREAM
    LINUX_OPTION "--socket PATH [--reconnect]"
    LINUX_MEANING "the same through paneld's socket, in place of the device.\\n\
--reconnect: with --socket, waits for paneld and connects again when it restarts."
    LINUX_DEFINITIONS NATIVE_SOCKET_CLIENT)
unset(monitor_purpose)

# --- The host programs ---
#
# The programs of the host alone (Linux), beside the native ones above: one row each,
# paneltools_host_program(NAME ...), with
#   TARGET      its CMake target (default NAME); the package installs it in bin/
#   PAGES       its manual page first (NAME.SECTION, in docs/man/), then any other page
#               of its own (a file format's); the build makes them and the package
#               installs each in its section
#   UNITS       its systemd units in packaging/systemd/, each written at install time
#               with @NAME_PATH@ (each host program's path under the prefix) and
#               @SOCKET_FOLDER@ filled in
#   STATUSES    the statuses it ends with, by their names in the status tables
#               (platform/native/statuses.tsv, daemon/statuses.tsv), in the order its
#               --help names them, with words between them that lead a group
#               ("the device:"); the build writes --help's "Exit status:" text from them
#               (NAME_HELP_STATUSES in daemon/statuses.h), and the docs test holds --help
#               and the page to them. Without it, the program's statuses are its own
#               (panelsim's: panelsim/options.h)
#   SOCKET      LISTENS: it listens on paneld's socket for its device by default;
#               CONNECTS: it connects to paneld's socket for the default device
#               (PANELTOOLS_DEFAULT_DEVICE). --help names that default.
# A new client of paneld is a row here with CONNECTS, its folder (add_subdirectory) and
# its page. The docs test takes every row (--version, the statuses, the sockets).
set(PANELTOOLS_HOST_PROGRAM_FIELDS TARGET PAGES UNITS STATUSES SOCKET)
# paneld's sockets are PANELTOOLS_SOCKET_FOLDER/NAME.sock, NAME the last part of the
# device's path; the clients' default is the one for this device.
set(PANELTOOLS_SOCKET_FOLDER /run/paneld)
set(PANELTOOLS_DEFAULT_DEVICE /dev/ttyS0)

function(paneltools_host_program name)
    cmake_parse_arguments(PARSE_ARGV 1 row "" "TARGET;SOCKET" "PAGES;UNITS;STATUSES")
    if(row_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "host program ${name}: unknown fields ${row_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT row_PAGES)
        message(FATAL_ERROR "host program ${name}: no PAGES")
    endif()
    if(NOT DEFINED row_TARGET)
        set(row_TARGET ${name})
    endif()
    if(DEFINED row_SOCKET AND NOT row_SOCKET MATCHES "^(LISTENS|CONNECTS)$")
        message(FATAL_ERROR "host program ${name}: SOCKET is LISTENS or CONNECTS")
    endif()
    get_property(names GLOBAL PROPERTY PANELTOOLS_HOST_PROGRAMS)
    get_property(native GLOBAL PROPERTY PANELTOOLS_PROGRAMS)
    if(name IN_LIST names OR name IN_LIST native)
        message(FATAL_ERROR "host program ${name}: a second row")
    endif()
    set_property(GLOBAL APPEND PROPERTY PANELTOOLS_HOST_PROGRAMS ${name})
    foreach(field IN LISTS PANELTOOLS_HOST_PROGRAM_FIELDS)
        set_property(GLOBAL PROPERTY PANELTOOLS_HOST_PROGRAM_${name}_${field} "${row_${field}}")
    endforeach()
endfunction()

# Sets variable to the field of the host program (empty where its row does not give it).
function(paneltools_host_program_field variable name field)
    get_property(value GLOBAL PROPERTY PANELTOOLS_HOST_PROGRAM_${name}_${field})
    set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# Sets variable to the names of the host programs, in the table's order.
function(paneltools_host_programs variable)
    get_property(names GLOBAL PROPERTY PANELTOOLS_HOST_PROGRAMS)
    set(${variable} ${names} PARENT_SCOPE)
endfunction()

# The statuses of a host program's row as "Exit status:" text for --help: every status
# with its Linux words, apart by commas, a group's lead after a semicolon, a full stop at
# the end; the pieces fill lines of up to 83 characters as the native programs' --help
# does (platform/native/options.cpp), each line ending in \n. Sets variable to the text,
# and numbers to the statuses' numbers.
function(paneltools_host_help_statuses variable numbers name)
    paneltools_host_program_field(statuses ${name} STATUSES)
    set(line_max 83)
    set(text "Exit status:")
    set(line "${text}")
    set(found)
    set(first TRUE)
    set(lead_last FALSE)
    foreach(item IN LISTS statuses)
        if(item MATCHES "^STATUS_")
            paneltools_status_field(number ${item} NUMBER)
            paneltools_status_field(words ${item} LINUX)
            if(words STREQUAL "-")
                message(FATAL_ERROR "host program ${name}: ${item} has no words on Linux")
            endif()
            list(APPEND found ${number})
            set(piece "${number} ${words}")
            if(NOT first AND NOT lead_last)
                string(APPEND text ",")
                string(APPEND line ",")
            endif()
            set(lead_last FALSE)
        else()
            if(first)
                message(FATAL_ERROR "host program ${name}: STATUSES begin with a status")
            endif()
            string(APPEND text ";")
            string(APPEND line ";")
            set(piece "${item}")
            set(lead_last TRUE)
        endif()
        string(LENGTH "${line} ${piece}," length)
        if(length GREATER line_max)
            string(APPEND text "\\n${piece}")
            set(line "${piece}")
        else()
            string(APPEND text " ${piece}")
            string(APPEND line " ${piece}")
        endif()
        set(first FALSE)
    endforeach()
    string(APPEND text ".\\n")
    set(${variable} "${text}" PARENT_SCOPE)
    set(${numbers} ${found} PARENT_SCOPE)
endfunction()

# Writes header, daemon/statuses.h, from daemon/statuses.tsv (read here) and the host
# programs' rows: DAEMON_STATUSES(ROW) and a constant for each of its names (the native
# table's come from platform/native/statuses.h, which it includes), NAME_HELP_STATUSES
# for each program with STATUSES, and paneld's socket folder and the clients' default
# socket.
function(host_programs_header table header)
    paneltools_read_statuses(${table} SOCKET MENU_FILE DAEMON)
    paneltools_status_rows(rows ${table})
    set(help)
    paneltools_host_programs(names)
    foreach(name IN LISTS names)
        paneltools_host_program_field(statuses ${name} STATUSES)
        if(statuses)
            paneltools_host_help_statuses(words numbers ${name})
            string(TOUPPER ${name} NAME)
            string(APPEND help "#define ${NAME}_HELP_STATUSES \"${words}\"\n")
        endif()
    endforeach()
    get_filename_component(device_name ${PANELTOOLS_DEFAULT_DEVICE} NAME)
    set(text "// Written by the build from daemon/statuses.tsv and the host programs' table \
(cmake/programs.cmake).\n// Edit those.\n#ifndef DAEMON_STATUSES_H\n#define DAEMON_STATUSES_H\n\n\
#include \"platform/native/statuses.h\"\n\n\
#define DAEMON_STATUSES(ROW) \\\n${rows}\n\
#define DAEMON_STATUS_NUMBER(number, name, failed, on_linux, on_windows) \\\n\
    constexpr int name = number;\n\
DAEMON_STATUSES(DAEMON_STATUS_NUMBER)\n\
#undef DAEMON_STATUS_NUMBER\n\n\
// --help's \"Exit status:\" lines of each host program.\n${help}\n\
// paneld's socket for a device is DAEMON_SOCKET_FOLDER NAME DAEMON_SOCKET_SUFFIX, NAME\n\
// the last part of the device's path; the clients' default is the default device's.\n\
#define DAEMON_SOCKET_FOLDER \"${PANELTOOLS_SOCKET_FOLDER}/\"\n\
#define DAEMON_SOCKET_SUFFIX \".sock\"\n\
#define DAEMON_DEFAULT_DEVICE \"${PANELTOOLS_DEFAULT_DEVICE}\"\n\
#define DAEMON_DEFAULT_SOCKET \"${PANELTOOLS_SOCKET_FOLDER}/${device_name}.sock\"\n\n#endif\n")
    file(CONFIGURE OUTPUT ${header} CONTENT "${text}" @ONLY)
endfunction()

# For the docs test: one line a host program, its fields apart by tabs: the name, the
# program's path, its page, its statuses' numbers (apart by commas; "-" for its own),
# and the default socket its --help names ("-" for none).
function(host_programs_list file)
    paneltools_host_programs(names)
    set(text "name\tpath\tpage\tstatuses\tsocket\n")
    foreach(name IN LISTS names)
        foreach(field IN LISTS PANELTOOLS_HOST_PROGRAM_FIELDS)
            paneltools_host_program_field(${field} ${name} ${field})
        endforeach()
        list(GET PAGES 0 page)
        set(numbers -)
        if(STATUSES)
            paneltools_host_help_statuses(words numbers ${name})
            list(JOIN numbers "," numbers)
        endif()
        if(SOCKET STREQUAL "LISTENS")
            set(socket "${PANELTOOLS_SOCKET_FOLDER}/NAME.sock")
        elseif(SOCKET STREQUAL "CONNECTS")
            get_filename_component(device_name ${PANELTOOLS_DEFAULT_DEVICE} NAME)
            set(socket "${PANELTOOLS_SOCKET_FOLDER}/${device_name}.sock")
        else()
            set(socket -)
        endif()
        string(APPEND text "${name}\t$<TARGET_FILE:${TARGET}>\t${page}\t${numbers}\t${socket}\n")
    endforeach()
    file(GENERATE OUTPUT ${file} CONTENT "${text}")
endfunction()

# The table.
paneltools_host_program(panelsim PAGES panelsim.1)
paneltools_host_program(paneld PAGES paneld.8 UNITS paneld@.service.in paneld@.socket.in
    STATUSES STATUS_USAGE STATUS_SOCKET "the device:" STATUS_NOT_SERIAL STATUS_DEVICE_IN_USE
             STATUS_NO_PERMISSION STATUS_DEVICE_SETUP
    SOCKET LISTENS)
# With --device, panelmenu runs a paneld of its own and ends with its status.
paneltools_host_program(panelmenu PAGES panelmenu.1 panelmenu.5 UNITS panelmenu@.service.in
    STATUSES STATUS_USAGE STATUS_MENU_FILE STATUS_NO_DAEMON "with --device, paneld's:"
             STATUS_NOT_SERIAL STATUS_DEVICE_IN_USE STATUS_NO_PERMISSION STATUS_DEVICE_SETUP
             STATUS_SOCKET
    SOCKET CONNECTS)
# The bridges of other protocols to the panel, clients of paneld. Their statuses stay
# their own (their pages list them).
paneltools_host_program(panellcdd PAGES panellcdd.8 UNITS panellcdd.service.in panellcdd.socket
    SOCKET CONNECTS)
paneltools_host_program(panelmqtt PAGES panelmqtt.1 UNITS panelmqtt@.service.in SOCKET CONNECTS)
