# -D_FORTIFY_SOURCE=2 for a host build that optimises (its last -O is not -O0; without
# one, g++ and clang do not), in a form that needs no compiler's extension; unless the
# build's flags (a packager's CXXFLAGS, say) choose a level themselves, which then stands.
# -U first: a compiler may define it already. The sanitizers check more than it does, and
# it hides calls from them: not with PANELTOOLS_SANITIZE.
function(paneltools_fortify)
    if(PANELTOOLS_SANITIZE)
        return()
    endif()
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi_config)
        set(configs ${CMAKE_CONFIGURATION_TYPES})
    else()
        set(configs "${CMAKE_BUILD_TYPE}")
    endif()
    foreach(config IN LISTS configs)
        string(TOUPPER "${config}" upper)
        set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
        if(flags MATCHES "_FORTIFY_SOURCE")
            continue()
        endif()
        string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
        list(POP_BACK levels level)
        if(NOT level OR level MATCHES "-O0$")
            continue()
        endif()
        if(multi_config)
            target_compile_options(paneltools_flags INTERFACE
                "$<$<CONFIG:${config}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
        else()
            target_compile_options(paneltools_flags INTERFACE
                -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
        endif()
    endforeach()
endfunction()

# What every target of this build takes: C++20, warnings (each of which fails the build
# with PANELTOOLS_WERROR, as the tests and the developers' preset build), and on the host
# the sanitizers when asked for. Each target links paneltools_flags PRIVATE.
add_library(paneltools_flags INTERFACE)
target_compile_features(paneltools_flags INTERFACE cxx_std_20)
target_compile_options(paneltools_flags INTERFACE -Wall -Wextra)
if(PANELTOOLS_WERROR)
    target_compile_options(paneltools_flags INTERFACE -Werror)
endif()
if(NOT PANELTOOLS_DOS AND PANELTOOLS_SANITIZE)
    target_compile_options(paneltools_flags INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(paneltools_flags INTERFACE -fsanitize=address,undefined)
endif()

# The Linux programs, panelsim and the rest of the host code are hardened as Debian
# builds its packages: position-independent executables, the stack protector, the
# checked forms of the C library's functions (at -O1 and up: they need the optimiser),
# format strings checked, and relocations resolved at the start and then read-only (full
# RELRO, BIND_NOW). Never the .COM files (no C library, no loader) nor the Windows
# programs, whose toolchains make their own code.
if(NOT PANELTOOLS_DOS AND NOT PANELTOOLS_WINDOWS)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    target_compile_options(paneltools_flags INTERFACE
        -fstack-protector-strong -Wformat -Werror=format-security)
    target_link_options(paneltools_flags INTERFACE LINKER:-z,relro LINKER:-z,now)
    paneltools_fortify()
endif()

# The fuzzers' coverage, for the code under test (the product layers) and the fuzz
# targets themselves; the simulated PC and the panel model are the test bench, whose
# branches would only make the fuzzer keep inputs that differ in nothing the programs
# do, and slow every run.
add_library(paneltools_fuzz_coverage INTERFACE)
if(NOT PANELTOOLS_DOS AND PANELTOOLS_FUZZERS)
    target_compile_options(paneltools_fuzz_coverage INTERFACE -fsanitize=fuzzer-no-link)
endif()

# The product code is linked whole into a .COM with link-time optimisation, so its
# libraries are object libraries there; on the host they are static libraries.
if(PANELTOOLS_DOS)
    set(PANELTOOLS_LIBRARY_TYPE OBJECT)
else()
    set(PANELTOOLS_LIBRARY_TYPE STATIC)
endif()

# A program on the host: a main flow (an object library of apps/), the panel protocol, a
# form of the serial layer (the 8250 form for one port with a form of its receive queue,
# or the tty form) and a form of the platform, linked downwards in that order, as the
# layers call.
function(paneltools_link_program target main_flow platform_form)
    target_link_libraries(${target} PRIVATE
        ${main_flow} panel ${ARGN} ${platform_form} paneltools_flags)
endfunction()
