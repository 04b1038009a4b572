# Firmware images and object modules. On the host an image is a shared object that the virtual
# chip loads (and reloads on every chip reset, so its globals start afresh); on the Cortex-M3 it
# is the set of its own compiled objects, whose footprint the build prints.

set(TB_FIRMWARE_DIR ${CMAKE_SOURCE_DIR}/firmware)
set(TB_FIRMWARE_WARNINGS ${TB_WARNINGS} -Wshadow -Wundef -Wno-missing-field-initializers)
set(TB_FIRMWARE_FLAGS -fno-exceptions -fno-rtti)

if(TB_HOST)
  set(TB_PORT_DIR ${CMAKE_SOURCE_DIR}/platform/host/port)
else()
  set(TB_PORT_DIR ${CMAKE_SOURCE_DIR}/platform/target/port)
endif()

# tb_firmware(<name> KIND image|module DIR <image folder> SOURCES <files...> [DEFINES <defs...>])
# The image folder comes first on the include path, so an image's own headers (its record
# layouts) replace the shared ones of firmware/include.
function(tb_firmware name)
  cmake_parse_arguments(FW "" "KIND;DIR" "SOURCES;DEFINES" ${ARGN})
  if(TB_HOST)
    add_library(${name} MODULE ${FW_SOURCES})
    target_link_libraries(${name} PRIVATE kestrel_vchip)
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--wrap=malloc -Wl,--wrap=free)
    if(FW_KIND STREQUAL "image")
      set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${TB_IMAGE_DIR})
    else()
      set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${TB_MODULE_DIR})
    endif()
    # No unique symbols: the loader must be able to drop the image on every chip reset.
    target_compile_options(${name} PRIVATE -fno-gnu-unique -fno-sanitize=vptr)
    set_property(GLOBAL APPEND PROPERTY TB_FIRMWARE_TARGETS ${name})
  else()
    add_library(${name} OBJECT ${FW_SOURCES})
    add_custom_target(${name}_footprint ALL
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DSIZE=${CMAKE_SIZE}
              "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${name}>,|>"
              -P ${CMAKE_SOURCE_DIR}/cmake/footprint.cmake
      DEPENDS ${name} VERBATIM)
  endif()
  set_target_properties(${name} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS ON
                                           C_STANDARD 11)
  target_include_directories(${name} PRIVATE ${FW_DIR} ${TB_FIRMWARE_DIR}/include
                                             ${CMAKE_SOURCE_DIR}/platform/include ${TB_PORT_DIR})
  target_compile_options(${name} PRIVATE ${TB_FIRMWARE_WARNINGS} $<$<COMPILE_LANGUAGE:CXX>:${TB_FIRMWARE_FLAGS}>)
  target_compile_definitions(${name} PRIVATE ${FW_DEFINES})
endfunction()
