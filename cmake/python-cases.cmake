# One CTest test per case of a Python script that lists its cases with --list and
# runs one with: script ARGS... CASE. The case names come back in <prefix>_CASES.
# Python runs with -B, so that neither configuring nor testing leaves byte code in
# the source tree. The helpers the scripts share are the package tests/pykit/, over
# the DOSBox driver dosbox/ at the top (which the demo shares), found through
# PYTHONPATH: tests/ for the one, the top of the tree for the other.
paneltools_find_python()
set(PYKIT_PATH ${PROJECT_SOURCE_DIR}/tests)
set(DOSBOX_PACKAGE_PATH ${PROJECT_SOURCE_DIR})
file(GLOB PYKIT_MODULES CONFIGURE_DEPENDS ${PYKIT_PATH}/pykit/*.py
    ${DOSBOX_PACKAGE_PATH}/dosbox/*.py)

# The tests given find the packages tests/pykit/ and dosbox/ (their other settings are
# left alone).
function(use_pykit)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "PYTHONPATH=path_list_prepend:${DOSBOX_PACKAGE_PATH}"
        "PYTHONPATH=path_list_prepend:${PYKIT_PATH}")
endfunction()

# Sets variable to the cases the script lists.
function(python_cases_of variable script)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PYKIT_PATH}:${DOSBOX_PACKAGE_PATH}
            ${Python3_EXECUTABLE} -B ${script} --list
        OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    # The list changes with the script and with the shared cases of the package.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${PYKIT_MODULES})
    set(${variable} ${cases} PARENT_SCOPE)
endfunction()

function(add_python_cases prefix script)
    python_cases_of(cases ${script})
    foreach(case IN LISTS cases)
        add_test(NAME ${prefix}.${case}
            COMMAND ${Python3_EXECUTABLE} -B ${script} ${ARGN} ${case})
        use_pykit(${prefix}.${case})
        paneltools_set_costs(${prefix}.${case})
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

# Tests that start an emulator of their own (DOSBox with its X server, or a wine program
# with its console host and the wine server) each take one slot of the resource
# "emulators". scripts/test hands CTest a resources file with a slot for every two cores,
# so that a small machine runs one or two of them at a time beside the other tests
# rather than as many as it has jobs. A run without that file is not limited.
function(uses_an_emulator)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "emulators:1")
endfunction()
