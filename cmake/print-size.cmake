# Prints the size of a built program beside its goal.
file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
message(STATUS "${name}: ${size} bytes (goal: at most ${GOAL})")
