# BCH encoder paths against the bit-serial definition, and eccforge's page
# encoder over arbitrary images and layouts.
fwtools_add_fuzzer(bch_fuzz ${CMAKE_CURRENT_LIST_DIR}/bch_fuzz.cpp)
if(TARGET eccforge_lib)
  fwtools_add_fuzzer(eccforge_fuzz ${CMAKE_CURRENT_LIST_DIR}/eccforge_fuzz.cpp eccforge_lib)
endif()
