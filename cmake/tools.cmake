# Finding the tools that a part of the build or the tests runs, each named with the
# Debian package that brings it: a missing one stops the configure with that name.
# scripts/install-deps installs every one; -DBUILD_TESTING=OFF needs none of the tests'.

# A program that the build itself runs (the packages), or stops with its package.
function(paneltools_find_tool var program package)
    find_program(${var} ${program})
    if(NOT ${var})
        message(FATAL_ERROR "${program} was not found: install Debian's package ${package}")
    endif()
endfunction()

# A program that the tests run, or stops with its package and the way to build without.
function(paneltools_find_test_tool var program package)
    find_program(${var} ${program})
    if(NOT ${var})
        message(FATAL_ERROR "the tests need ${program}, which was not found: install Debian's "
            "package ${package} (scripts/install-deps installs all the tests need), or "
            "configure with -DBUILD_TESTING=OFF to build without the tests")
    endif()
endfunction()

# GoogleTest, for the unit tests.
macro(paneltools_find_gtest)
    find_package(GTest)
    if(NOT GTest_FOUND)
        message(FATAL_ERROR "the unit tests need GoogleTest, which was not found: install "
            "Debian's package libgtest-dev (scripts/install-deps installs all the tests need), "
            "or configure with -DBUILD_TESTING=OFF to build without the tests")
    endif()
    include(GoogleTest)
endmacro()

# Python 3, for the tests written in it.
macro(paneltools_find_python)
    if(NOT Python3_Interpreter_FOUND)
        find_package(Python3 COMPONENTS Interpreter)
    endif()
    if(NOT Python3_Interpreter_FOUND)
        message(FATAL_ERROR "the tests need Python 3, which was not found: install Debian's "
            "package python3 (scripts/install-deps installs all the tests need), or configure "
            "with -DBUILD_TESTING=OFF to build without the tests")
    endif()
endmacro()

# A Python 3 that imports the unicorn module (the x86 emulator of the CPU check), into
# var. Debian's python3-unicorn belongs to Debian's /usr/bin/python3, while the python3
# first on PATH may be another one without it: each one found is asked in turn.
function(paneltools_find_unicorn_python var)
    if(${var})
        return()
    endif()
    set(candidates ${Python3_EXECUTABLE})
    find_program(PANELTOOLS_PYTHON3_ON_PATH NAMES python3)
    find_program(PANELTOOLS_DEBIAN_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
    mark_as_advanced(PANELTOOLS_PYTHON3_ON_PATH PANELTOOLS_DEBIAN_PYTHON3)
    list(APPEND candidates ${PANELTOOLS_PYTHON3_ON_PATH} ${PANELTOOLS_DEBIAN_PYTHON3})
    list(REMOVE_DUPLICATES candidates)
    foreach(python IN LISTS candidates)
        execute_process(COMMAND ${python} -B -c "import unicorn"
            RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
        if(status EQUAL 0)
            set(${var} ${python} CACHE FILEPATH "a Python 3 that imports unicorn")
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "the CPU check needs a Python 3 that imports unicorn, and none of "
        "${candidates} does: install Debian's package python3-unicorn (scripts/install-deps "
        "installs all the tests need), or configure with -DBUILD_TESTING=OFF to build "
        "without the tests")
endfunction()

# libsystemd (sd-daemon), for paneld's readiness and the sockets the service manager
# hands over: the imported target PkgConfig::LIBSYSTEMD.
macro(paneltools_find_libsystemd)
    find_package(PkgConfig)
    if(PkgConfig_FOUND)
        pkg_check_modules(LIBSYSTEMD IMPORTED_TARGET libsystemd)
    endif()
    if(NOT LIBSYSTEMD_FOUND)
        message(FATAL_ERROR "paneld needs libsystemd, which was not found: install Debian's "
            "packages pkg-config and libsystemd-dev (scripts/install-deps installs them)")
    endif()
endmacro()
