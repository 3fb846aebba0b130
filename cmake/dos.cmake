# The three DOS programs, from the folders' object libraries. panelmon and panelmon2
# differ in SERIAL_BASE alone.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(DOS_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/platform/dos/com.ld)

# The disk folder holds the programs under their DOS names (cmake/programs.cmake: at
# most eight letters, and names that DOS can keep apart).
set(DOS_DISK_DIR ${CMAKE_BINARY_DIR}/disk)
file(MAKE_DIRECTORY ${DOS_DISK_DIR})

# One .COM image: a main flow over the serial driver for one port (with the time rules)
# and a form of its receive queue, the panel protocol, the DOS form of the platform and the objects given
# after it (a form of the argument list). All go in as objects, whole, so that
# link-time optimisation sees the program at once.
function(add_com_image name main_flow port queue)
    add_executable(${name}
        $<TARGET_OBJECTS:${main_flow}>
        $<TARGET_OBJECTS:serial_${port}>
        $<TARGET_OBJECTS:serial_clock>
        $<TARGET_OBJECTS:${queue}>
        $<TARGET_OBJECTS:panel>
        $<TARGET_OBJECTS:platform_dos>
        ${ARGN})
    set_target_properties(${name} PROPERTIES SUFFIX ".com" LINK_DEPENDS ${DOS_LINKER_SCRIPT})
    target_link_options(${name} PRIVATE -T ${DOS_LINKER_SCRIPT}
        -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
endfunction()

set(WITH_ARGUMENTS $<TARGET_OBJECTS:dos_arguments> $<TARGET_OBJECTS:dos_command_tail>)
set(WITHOUT_ARGUMENTS $<TARGET_OBJECTS:dos_no_arguments>)

# A shipped program: its size held against the goal (a miss fails the build and
# leaves no program behind), and a copy on the disk folder.
function(add_com_program name dos_name main_flow port queue)
    add_com_image(${name} ${main_flow} ${port} ${queue} ${ARGN})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${name}>
                -DGOAL=${PANELTOOLS_COM_SIZE_GOAL}
                -P ${PROJECT_SOURCE_DIR}/cmake/check-size.cmake
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}> ${DOS_DISK_DIR}/${dos_name}
        VERBATIM)
endfunction()

# The programs of the list built for DOS (cmake/programs.cmake), each for its port with
# its form of the receive queue (the text writer never reads from the panel and keeps
# none). A program that takes no operands reads no arguments and links no command-tail
# splitter (the monitor).
paneltools_programs(DOS_PROGRAMS DOS)
foreach(name IN LISTS DOS_PROGRAMS)
    paneltools_program_field(dos ${name} DOS)
    paneltools_program_field(flow ${name} FLOW)
    paneltools_program_field(takes_operands ${name} TAKES_OPERANDS)
    list(GET dos 0 dos_name)
    list(GET dos 1 port)
    list(GET dos 2 queue)
    if(takes_operands)
        set(arguments ${WITH_ARGUMENTS})
    else()
        set(arguments ${WITHOUT_ARGUMENTS})
    endif()
    add_com_program(${name} ${dos_name} ${flow} ${port} ${queue} ${arguments})
endforeach()

# Not shipped: shows the end-to-end tests the argument list that the start-up makes.
if(BUILD_TESTING)
    add_library(showargs_main OBJECT tests/dos/showargs.cpp)
    target_link_libraries(showargs_main PRIVATE panel platform paneltools_flags)
    add_com_image(showargs showargs_main com1 serial_no_queue ${WITH_ARGUMENTS})
    set_target_properties(showargs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()

# The FreeDOS package and the floppy image.
include(${PROJECT_SOURCE_DIR}/cmake/dos-package.cmake)
