# What every target of this build takes: warnings, and on the host the sanitizers and
# the fuzzers' coverage when asked for. Each target links paneltools_flags PRIVATE.
add_library(paneltools_flags INTERFACE)
target_compile_options(paneltools_flags INTERFACE -Wall -Wextra)
if(NOT PANELTOOLS_DOS)
    if(PANELTOOLS_SANITIZE)
        target_compile_options(paneltools_flags INTERFACE
            -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
        target_link_options(paneltools_flags INTERFACE -fsanitize=address,undefined)
    endif()
    if(PANELTOOLS_FUZZERS)
        target_compile_options(paneltools_flags INTERFACE -fsanitize=fuzzer-no-link)
    endif()
endif()

# The product code is linked whole into a .COM with link-time optimisation, so its
# libraries are object libraries there; on the host they are static libraries.
if(PANELTOOLS_DOS)
    set(PANELTOOLS_LIBRARY_TYPE OBJECT)
else()
    set(PANELTOOLS_LIBRARY_TYPE STATIC)
endif()

# A program on the host: a main flow (an object library of apps/), the panel protocol,
# the serial driver for one port with a form of its receive queue, and a form of the
# platform, linked downwards in that order, as the layers call.
function(paneltools_link_program target main_flow port queue platform_form)
    target_link_libraries(${target} PRIVATE
        ${main_flow} panel serial_${port} ${queue} ${platform_form} paneltools_flags)
endfunction()
