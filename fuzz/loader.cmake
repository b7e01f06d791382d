# Loader container reader.
fwtools_add_fuzzer(loader_fuzz ${CMAKE_CURRENT_LIST_DIR}/loader_fuzz.cpp)
