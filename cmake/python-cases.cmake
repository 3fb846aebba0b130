# One CTest test per case of a Python script that lists its cases with --list and
# runs one with: script ARGS... CASE. The case names come back in <prefix>_CASES.
# Python runs with -B, so that neither configuring nor testing leaves byte code in
# the source tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(add_python_cases prefix script)
    execute_process(COMMAND ${Python3_EXECUTABLE} -B ${script} --list
        OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    foreach(case IN LISTS cases)
        add_test(NAME ${prefix}.${case}
            COMMAND ${Python3_EXECUTABLE} -B ${script} ${ARGN} ${case})
    endforeach()
    set(${prefix}_CASES ${cases} PARENT_SCOPE)
endfunction()

# End-to-end cases of <prefix>_CASES: each labelled <prefix> with a bound on its run;
# the soak cases also labelled soak, with a longer bound.
function(label_end_to_end_cases prefix)
    foreach(case IN LISTS ${prefix}_CASES)
        if(case MATCHES "^soak")
            set_tests_properties(${prefix}.${case} PROPERTIES LABELS "${prefix};soak" TIMEOUT 900)
        else()
            set_tests_properties(${prefix}.${case} PROPERTIES LABELS ${prefix} TIMEOUT 180)
        endif()
    endforeach()
endfunction()
