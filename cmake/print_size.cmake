# Prints the size of FILE (the build log names it).
file(SIZE ${FILE} _size)
get_filename_component(_name ${FILE} NAME)
message(STATUS "${_name}: ${_size} bytes")
