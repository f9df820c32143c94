# cmake -DIN=... -DOUT=... -DKAVELO_HELPER_EXECUTABLE=... -DKAVELO_POLKIT_ACTION=... -P this
# The polkit action for an installed tree, from the same template as the build tree's.
configure_file(${IN} ${OUT} @ONLY)
