# vellum's string helpers, key-id PIN handling and settings getters. The
# target writes setting.ini beside itself, so it lives in a folder of its own.
fwtools_add_fuzzer(vellum_core_fuzz ${CMAKE_CURRENT_LIST_DIR}/vellum_core_fuzz.cpp vellum_lib)
set_target_properties(vellum_core_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/vellum_core)
