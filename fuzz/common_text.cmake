# Text readers of the common library: INI store and parameter file.
fwtools_add_fuzzer(ini_fuzz ${CMAKE_CURRENT_LIST_DIR}/ini_fuzz.cpp)
fwtools_add_fuzzer(param_fuzz ${CMAKE_CURRENT_LIST_DIR}/param_fuzz.cpp)
