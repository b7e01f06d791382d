# ingot: the update image reader with its item walk, and sparse expansion
# through the page stream.
fwtools_add_fuzzer(ingot_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/ingot_reader_fuzz.cpp ingot_lib)
fwtools_add_fuzzer(ingot_sparse_fuzz ${CMAKE_CURRENT_LIST_DIR}/ingot_sparse_fuzz.cpp ingot_lib)
