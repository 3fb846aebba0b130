# One CTest test per case of a Python script that lists its cases with --list and
# runs one with: script ARGS... CASE. The case names come back in <prefix>_CASES.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(add_python_cases prefix script)
    execute_process(COMMAND ${Python3_EXECUTABLE} ${script} --list
        OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    foreach(case IN LISTS cases)
        add_test(NAME ${prefix}.${case} COMMAND ${Python3_EXECUTABLE} ${script} ${ARGN} ${case})
    endforeach()
    set(${prefix}_CASES ${cases} PARENT_SCOPE)
endfunction()
