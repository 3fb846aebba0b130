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
