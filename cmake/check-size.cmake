# Holds a built program's size against its goal; a program that misses it is removed,
# so that the build fails and no later step takes it.
file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
if(size GREATER GOAL)
    file(REMOVE "${FILE}")
    message(FATAL_ERROR "${name}: ${size} bytes, over the goal of ${GOAL}")
endif()
message(STATUS "${name}: ${size} bytes (goal: at most ${GOAL})")
