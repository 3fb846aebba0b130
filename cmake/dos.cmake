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

function(add_com_program name app_source serial_base arguments)
    add_library(${name}_serial OBJECT serial/serial.cpp)
    target_compile_definitions(${name}_serial PRIVATE SERIAL_BASE=${serial_base})
    add_executable(${name} ${app_source}
        $<TARGET_OBJECTS:${name}_serial>
        $<TARGET_OBJECTS:panel_protocol>
        $<TARGET_OBJECTS:dos_platform>
        $<TARGET_OBJECTS:${arguments}>)
    set_target_properties(${name} PROPERTIES SUFFIX ".com" LINK_DEPENDS ${DOS_LINKER_SCRIPT})
    target_link_options(${name} PRIVATE -T ${DOS_LINKER_SCRIPT}
        -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${name}> -DGOAL=${COM_SIZE_GOAL}
                -P ${CMAKE_SOURCE_DIR}/cmake/print-size.cmake
        VERBATIM)
endfunction()

# The monitor reads no arguments and links no command-tail splitter.
add_com_program(panelmon apps/panelmon/panelmon.cpp 0x3F8 dos_no_arguments)
add_com_program(panelmon2 apps/panelmon/panelmon.cpp 0x2F8 dos_no_arguments)
add_com_program(paneltext apps/paneltext/paneltext.cpp 0x3F8 dos_arguments)
