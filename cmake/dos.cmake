# The three DOS programs. panelmon and panelmon2 differ in SERIAL_BASE alone.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(COM_SIZE_GOAL 1024)
set(DOS_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/dos/com.ld)

add_library(dos_platform OBJECT
    platform/dos/start.cpp
    platform/dos/dos_services.cpp
    platform/dos/ports.cpp
    platform/dos/memory.cpp)
add_library(dos_arguments OBJECT platform/dos/arguments.cpp platform/dos/command_tail.cpp)
add_library(dos_no_arguments OBJECT platform/dos/no_arguments.cpp)
add_library(panel_protocol OBJECT panel/panel.cpp)
add_library(serial_clock OBJECT serial/clock.cpp)
add_library(serial_queue OBJECT serial/queue.cpp)
add_library(serial_no_queue OBJECT serial/no_queue.cpp)

# DOS file names have at most eight letters: panelmon2 and paneltext do not fit. The
# disk folder holds the three under names that DOS can keep apart. DOS cuts a typed
# command to eight letters, so "paneltext" runs PANELTEX.COM there, while "panelmon2"
# would run PANELMON.COM, the COM1 monitor: hence PANELMN2.COM.
set(DOS_DISK_DIR ${CMAKE_BINARY_DIR}/disk)
file(MAKE_DIRECTORY ${DOS_DISK_DIR})

# One .COM image: a main flow over the serial driver for one port with a form of its
# receive queue, the panel protocol, the DOS platform and a form of the argument list.
function(add_com_image name app_source serial_base queue arguments)
    add_library(${name}_serial OBJECT serial/serial.cpp)
    target_compile_definitions(${name}_serial PRIVATE SERIAL_BASE=${serial_base})
    add_executable(${name} ${app_source}
        $<TARGET_OBJECTS:${name}_serial>
        $<TARGET_OBJECTS:serial_clock>
        $<TARGET_OBJECTS:${queue}>
        $<TARGET_OBJECTS:panel_protocol>
        $<TARGET_OBJECTS:dos_platform>
        $<TARGET_OBJECTS:${arguments}>)
    set_target_properties(${name} PROPERTIES SUFFIX ".com" LINK_DEPENDS ${DOS_LINKER_SCRIPT})
    target_link_options(${name} PRIVATE -T ${DOS_LINKER_SCRIPT}
        -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
endfunction()

# A shipped program: its size printed beside the goal, and a copy on the disk folder.
function(add_com_program name dos_name app_source serial_base queue arguments)
    add_com_image(${name} ${app_source} ${serial_base} ${queue} ${arguments})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${name}> -DGOAL=${COM_SIZE_GOAL}
                -P ${CMAKE_SOURCE_DIR}/cmake/print-size.cmake
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}> ${DOS_DISK_DIR}/${dos_name}
        VERBATIM)
endfunction()

# The monitor reads no arguments and links no command-tail splitter; the text writer
# never reads from the panel and keeps no receive queue.
add_com_program(panelmon PANELMON.COM apps/panelmon/panelmon.cpp 0x3F8
    serial_queue dos_no_arguments)
add_com_program(panelmon2 PANELMN2.COM apps/panelmon/panelmon.cpp 0x2F8
    serial_queue dos_no_arguments)
add_com_program(paneltext PANELTEX.COM apps/paneltext/paneltext.cpp 0x3F8
    serial_no_queue dos_arguments)

# Not shipped: shows the end-to-end tests the argument list that the start-up makes.
add_com_image(showargs tests/dos/showargs.cpp 0x3F8 serial_no_queue dos_arguments)
set_target_properties(showargs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
