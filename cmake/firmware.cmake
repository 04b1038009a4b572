# Firmware images and object modules. On the host an image is a shared object that the virtual
# chip loads (and reloads on every chip reset, so its globals start afresh); on the Cortex-M3 it
# is the set of its own compiled objects, whose footprint the build prints.
#
# KIND image: an image. KIND object: an object module as delivered, an object library in every
# build (its footprint printed on the Cortex-M3), since it may call into the image that links it.
# KIND module: code the virtual chip loads without an image of its own (test probes, loadable
# forms of object modules), a shared object in the modules folder on the host.

set(TB_FIRMWARE_DIR ${CMAKE_SOURCE_DIR}/firmware)
set(TB_FIRMWARE_WARNINGS ${TB_WARNINGS} -Wshadow -Wundef -Wno-missing-field-initializers)
set(TB_FIRMWARE_FLAGS -fno-exceptions -fno-rtti)

if(TB_HOST)
  set(TB_PORT_DIR ${CMAKE_SOURCE_DIR}/platform/host/port)
else()
  set(TB_PORT_DIR ${CMAKE_SOURCE_DIR}/platform/target/port)
endif()

# tb_firmware(<name> KIND image|object|module DIR <image folder> SOURCES <files...>
#             [DEFINES <defs...>] [INCLUDES <folders...>])
# The image folder comes first on the include path, so an image's own headers (its record
# layouts) replace the shared ones of firmware/include.
function(tb_firmware name)
  cmake_parse_arguments(FW "" "KIND;DIR" "SOURCES;DEFINES;INCLUDES" ${ARGN})
  if(TB_HOST AND NOT FW_KIND STREQUAL "object")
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
    if(TB_HOST)
      target_compile_options(${name} PRIVATE -fno-gnu-unique -fno-sanitize=vptr)
    else()
      add_custom_target(${name}_footprint ALL
        COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DSIZE=${CMAKE_SIZE}
                "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${name}>,|>"
                -P ${CMAKE_SOURCE_DIR}/cmake/footprint.cmake
        DEPENDS ${name} VERBATIM)
    endif()
  endif()
  set_target_properties(${name} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS ON
                                           C_STANDARD 11)
  target_include_directories(${name} PRIVATE ${FW_DIR} ${TB_FIRMWARE_DIR}/include ${FW_INCLUDES}
                                             ${CMAKE_SOURCE_DIR}/platform/include ${TB_PORT_DIR})
  target_compile_options(${name} PRIVATE ${TB_FIRMWARE_WARNINGS} $<$<COMPILE_LANGUAGE:CXX>:${TB_FIRMWARE_FLAGS}>)
  target_compile_definitions(${name} PRIVATE ${FW_DEFINES})
endfunction()

# Build settings of the images: the application-provided device keys of bridge_bond_image.
include(${CMAKE_CURRENT_LIST_DIR}/device_keys.cmake)
