# The application-provided device parameters of bridge_bond_image (its Device_Param_Prepare): an
# IRK, a CSRK and a P-256 key pair. The stack gets them only when the hook selects the
# application-provided source; as built it selects the chip's own keys, so these wait for a build
# that wants its own.
#
# Each is hex, most significant byte first, as numbers are printed (openssl ec -text, Bluetooth
# sample data); the generated header lays them out least significant byte first, the order in
# which the stack's records carry keys. The defaults were made once for this
# project: `openssl ecparam -name prime256v1 -genkey -noout | openssl ec -text -noout` for the
# key pair (the public key is 04 || X || Y), `openssl rand -hex 16` for the IRK and the CSRK.
# A test checks that the public key is the private key's.
set(TB_APP_IRK "0a627ee665decb82ee245ccf07175014"
    CACHE STRING "bridge_bond_image: application-provided IRK, 16 bytes hex, most significant first")
set(TB_APP_CSRK "7f4fd7e0163f9f37a620255aa119dec5"
    CACHE STRING "bridge_bond_image: application-provided CSRK, 16 bytes hex, most significant first")
set(TB_APP_P256_PRIVATE_KEY "a92942bfac31e7499d7f5697e17120a18753caf797e1a9b73fa431c003108277"
    CACHE STRING "bridge_bond_image: application-provided P-256 private key, 32 bytes hex, most significant first")
set(TB_APP_P256_PUBLIC_KEY_X "1c531b4a98d7613d3a137fb127008be9126ed4eb653409c562721fc25587681c"
    CACHE STRING "bridge_bond_image: X of the matching P-256 public key, 32 bytes hex, most significant first")
set(TB_APP_P256_PUBLIC_KEY_Y "ea0638f7043c10e2d055054b0a6d2902c50afdf2d15751c2f9c5696185ca3c06"
    CACHE STRING "bridge_bond_image: Y of the matching P-256 public key, 32 bytes hex, most significant first")

# out: the bytes of `hex` (2 * bytes digits, most significant first) as a C initializer list,
# least significant byte first.
function(tb_key_bytes out name hex bytes)
  string(TOLOWER "${hex}" hex)
  math(EXPR digits "${bytes} * 2")
  string(LENGTH "${hex}" len)
  if(NOT len EQUAL digits OR NOT hex MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${name} must be ${digits} hex digits, got '${hex}'")
  endif()
  set(list "")
  math(EXPR last "${bytes} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "(${last} - ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    list(APPEND list "0x${byte}")
  endforeach()
  string(REPLACE ";" ", " list "${list}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

tb_key_bytes(APP_PROVIDED_IRK TB_APP_IRK "${TB_APP_IRK}" 16)
tb_key_bytes(APP_PROVIDED_CSRK TB_APP_CSRK "${TB_APP_CSRK}" 16)
tb_key_bytes(APP_PROVIDED_P256_PRIVATE_KEY TB_APP_P256_PRIVATE_KEY "${TB_APP_P256_PRIVATE_KEY}" 32)
tb_key_bytes(APP_PROVIDED_P256_PUBLIC_KEY_X TB_APP_P256_PUBLIC_KEY_X "${TB_APP_P256_PUBLIC_KEY_X}" 32)
tb_key_bytes(APP_PROVIDED_P256_PUBLIC_KEY_Y TB_APP_P256_PUBLIC_KEY_Y "${TB_APP_P256_PUBLIC_KEY_Y}" 32)

set(TB_DEVICE_KEYS_DIR ${CMAKE_BINARY_DIR}/generated/device_keys)
configure_file(${CMAKE_CURRENT_LIST_DIR}/app_device_keys.h.in ${TB_DEVICE_KEYS_DIR}/app_device_keys.h @ONLY)
