# Unpackers of ldrjoin, parcelkit and fwstitch.
foreach(name ldrjoin_unpack parcelkit_unpack fwstitch_unpack)
  fwtools_add_fuzzer(${name}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp packers_lib)
endforeach()
