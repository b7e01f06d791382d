# vellum's readers of loader containers, IDBlocks, DDR configs and boot-image
# headers, over bytes in memory, and the property that whatever a signing
# path fills its verifier accepts (vellum_sign_verify). Each target writes
# setting.ini beside itself, so each lives in a folder of its own.
foreach(name vellum_loader vellum_readers vellum_sign_verify)
  fwtools_add_fuzzer(${name}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp vellum_lib)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${name})
endforeach()
