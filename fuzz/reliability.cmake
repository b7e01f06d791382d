# Targets of the reliability campaign: ingot's whole run with real output for
# every input format, GPT creation from parameter text, and vellum's signing
# commands over boot images, IDBlocks and DDR configs.
fwtools_add_fuzzer(ingot_image_fuzz ${CMAKE_CURRENT_LIST_DIR}/ingot_image_fuzz.cpp ingot_lib)
fwtools_add_fuzzer(gpt_fuzz ${CMAKE_CURRENT_LIST_DIR}/gpt_fuzz.cpp ingot_lib)
# vellum keeps setting.ini beside its executable and each of these targets
# rewrites it per input, so every one lives in a folder of its own.
foreach(name vellum_sign_image vellum_sign_idb vellum_sign_ddr)
  fwtools_add_fuzzer(${name}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp vellum_lib)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${name})
endforeach()
