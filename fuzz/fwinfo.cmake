# fwinfo's readers (every format, the checks and the printers) and its
# programmer-folder reader.
fwtools_add_fuzzer(fwinfo_fuzz ${CMAKE_CURRENT_LIST_DIR}/fwinfo_fuzz.cpp fwinfo_lib)
fwtools_add_fuzzer(fwinfo_nand_fuzz ${CMAKE_CURRENT_LIST_DIR}/fwinfo_nand_fuzz.cpp fwinfo_lib)
