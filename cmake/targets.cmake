# What every target of this build takes: C++20, warnings, each of which fails the build,
# and on the host the sanitizers when asked for. Each target links paneltools_flags
# PRIVATE.
add_library(paneltools_flags INTERFACE)
target_compile_features(paneltools_flags INTERFACE cxx_std_20)
target_compile_options(paneltools_flags INTERFACE -Wall -Wextra -Werror)
if(NOT PANELTOOLS_DOS AND PANELTOOLS_SANITIZE)
    target_compile_options(paneltools_flags INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(paneltools_flags INTERFACE -fsanitize=address,undefined)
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
