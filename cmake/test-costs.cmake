# What each long test took, in seconds, on an idle machine of 15 cores (from CTest's own
# record, build/Testing/Temporary/CTestCostData.txt, after a run of the whole suite with
# -j12). CTest starts the costliest tests first when it runs several at once; a fresh
# build has no record of its own yet, so these are its tests' COST. The order is what
# matters: remeasure when a long test changes, and list the tests of 8 s or more.
set(PANELTOOLS_TEST_COSTS
    daemon.power_cycle_100_times=308
    e2e.soak_monitor=147
    windows.monitor_drops_bytes_before_its_request=39
    windows.soak_monitor=36
    linux.soak_monitor=35
    windows.ctl_coprocess_python=34
    linux.ctl_coprocess_python=34
    daemon_ctl.ctl_coprocess_python=34
    linux.two_monitors_at_once_as_a_user=20
    linux.two_monitors_at_once=20
    e2e.demo=18
    linux.monitor_every_ending_signal=16
    package.users_build_with_debian_flags=15
    linux.bad_input_panelmon=15
    linux.bad_input_panelmon2=15
    linux.bad_input_panelctl=15
    windows.bad_input_panelmon=14
    windows.bad_input_panelctl=14
    linux.bad_input_paneltext=14
    daemon.replug_100_times=14
    windows.bad_input_panelmon2=13
    windows.bad_input_paneltext=12
    windows.setup=11
    windows.setup1=11
    windows.setup2=11
    windows.paneltext_arguments=11
    menu.walk_the_appliance_menu=10
    linux.monitor_in_the_background=10
    sigrok.frames_cut_short_on_the_line=8
    benchmarks.windows=60
    benchmarks.paneld=26
    benchmarks.panelctl=19
    benchmarks.linux=16
    benchmarks.panelsim=14
    benchmarks.sigrok=12)

# Sets the COST of each test given whose name the table holds.
function(paneltools_set_costs)
    foreach(test IN LISTS ARGN)
        string(REPLACE "." "\\." pattern "${test}")
        foreach(entry IN LISTS PANELTOOLS_TEST_COSTS)
            if(entry MATCHES "^${pattern}=([0-9]+)$")
                set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
            endif()
        endforeach()
    endforeach()
endfunction()

# Sets variable to the cases (PREFIX and a case a test's name) in the order of their
# cost, the costliest first; those without one keep their order, after them.
function(paneltools_cost_order variable prefix)
    set(costed)
    set(others)
    foreach(case IN LISTS ARGN)
        set(cost "")
        foreach(entry IN LISTS PANELTOOLS_TEST_COSTS)
            string(REPLACE "." "\\." pattern "${prefix}${case}")
            if(entry MATCHES "^${pattern}=([0-9]+)$")
                set(cost ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(cost STREQUAL "")
            list(APPEND others ${case})
        else()
            # Zero-padded, so that the names sort by cost.
            string(LENGTH "${cost}" digits)
            math(EXPR pad "6 - ${digits}")
            string(REPEAT "0" ${pad} zeros)
            list(APPEND costed "${zeros}${cost}:${case}")
        endif()
    endforeach()
    list(SORT costed ORDER DESCENDING)
    list(TRANSFORM costed REPLACE "^[0-9]+:" "")
    set(${variable} ${costed} ${others} PARENT_SCOPE)
endfunction()
