# Builds the driver images from the driver's sources with clang and lld-link,
# for x64 and AArch64: relocatable PE32+ images with the EFI boot-service
# driver subsystem and no imports.
#
#   ZelShellCommands.efi          x64 release
#   ZelShellCommandsDebug.efi     x64, trace lines on I/O port 0x402
#   ZelShellCommandsAA64.efi      AArch64 release
#   ZelShellCommandsAA64Debug.efi AArch64, trace lines in a shared-memory
#                                 PCI trace buffer when the machine has one
#
# After every build each image's headers are checked by
# scripts/check-efi-image.py; a bad header fails the build.
#
# The images are reproducible: lld-link's /Brepro puts a hash of the image
# where the link time would go (COFF TimeDateStamp), no debug directory or
# PDB path is written, and the compiler sees no build path (the sources
# use no __FILE__). Two builds of one commit in any two directories give
# the same bytes (tests/image_build_test.py); scripts/image-sha256.py
# prints the digests to compare a download with.
#
# Signing (off unless both are given):
#   -DZEL_SIGNING_KEY=KEY -DZEL_SIGNING_CERT=CERT.pem
# also writes ZelShellCommands-signed.efi and ZelShellCommandsAA64-signed.efi
# with sbsign (Debian's sbsigntool), each checked with sbverify --cert CERT
# and the header check before it takes its name. With
# -DZEL_SIGNING_ENGINE=pkcs11 the key is an engine key id instead of a
# file (for a key in a token or HSM: KEY is then a PKCS#11 URI,
# "pkcs11:token=...;object=...", and the engine asks for the PIN).
#
# The objects are LLVM bitcode (-flto): lld-link optimizes the whole image
# at once, for size, and drops what no entry reaches.
find_program(ZEL_CLANG NAMES clang++ clang++-14 clang)
find_program(ZEL_LLD_LINK NAMES lld-link lld-link-14)
if(NOT ZEL_CLANG OR NOT ZEL_LLD_LINK)
  message(WARNING "clang or lld-link not found: the UEFI image is not built (apt-get install clang lld)")
  return()
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(ZEL_IMAGE_CHECKER ${CMAKE_SOURCE_DIR}/scripts/check-efi-image.py)

set(ZEL_IMAGE_CFLAGS
  -std=c++17 -ffreestanding -nostdlibinc -fshort-wchar -fno-exceptions -fno-rtti -fno-stack-protector
  -mno-stack-arg-probe -fno-builtin -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Oz -flto -ffunction-sections -fdata-sections -Wall -Wextra -Werror -DZEL_IMAGE -I${CMAKE_SOURCE_DIR}/ZelShellCommand)

# Per architecture: the clang target and its own flags, lld-link's machine,
# and the machine name the header check expects.
set(ZEL_ARCH_X64_CFLAGS --target=x86_64-unknown-windows -mno-red-zone)
set(ZEL_ARCH_X64_MACHINE x64)
set(ZEL_ARCH_AA64_CFLAGS --target=aarch64-unknown-windows)
set(ZEL_ARCH_AA64_MACHINE arm64)

# zel_add_image(NAME ARCH [FLAGS ...] [SOURCES ...] [ENTRY SYMBOL] [DEPENDS ...]):
# the driver images take the driver's sources and entry; ZelPlatform names
# its own, and DEPENDS lists generated files its objects include.
function(zel_add_image NAME ARCH)
  cmake_parse_arguments(IMG "" "ENTRY" "FLAGS;SOURCES;DEPENDS" ${ARGN})
  if(NOT IMG_SOURCES)
    set(IMG_SOURCES ${ZEL_CORE_SOURCES})
  endif()
  if(NOT IMG_ENTRY)
    set(IMG_ENTRY ZelModuleEntryPoint)
  endif()
  set(OBJECTS)
  foreach(SOURCE ${IMG_SOURCES})
    file(RELATIVE_PATH REL ${CMAKE_SOURCE_DIR}/ZelShellCommand ${SOURCE})
    string(REPLACE "/" "_" OBJ_NAME ${REL})
    set(OBJ ${CMAKE_BINARY_DIR}/image/${NAME}/${OBJ_NAME}.obj)
    add_custom_command(
      OUTPUT ${OBJ}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image/${NAME}
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${ZEL_CLANG} ${ZEL_ARCH_${ARCH}_CFLAGS} ${ZEL_IMAGE_CFLAGS} ${IMG_FLAGS} -c ${SOURCE} -o ${OBJ}
      DEPENDS ${SOURCE} ${IMG_DEPENDS}
      IMPLICIT_DEPENDS CXX ${SOURCE}
      COMMENT "UEFI image ${NAME}: ${REL}"
      VERBATIM)
    list(APPEND OBJECTS ${OBJ})
  endforeach()
  set(EFI ${CMAKE_BINARY_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${EFI}
    COMMAND ${ZEL_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:${IMG_ENTRY}
            /nodefaultlib /dll /machine:${ZEL_ARCH_${ARCH}_MACHINE} /opt:ref /opt:icf /Brepro
            /map:${CMAKE_BINARY_DIR}/image/${NAME}/${NAME}.map /out:${EFI} ${OBJECTS}
    DEPENDS ${OBJECTS}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/image/${NAME}/${NAME}.map
    COMMENT "Linking ${NAME}.efi"
    VERBATIM)
  set(IN_ALL ALL)
  if(ZEL_IMAGES STREQUAL "packaged" AND NOT NAME STREQUAL ZEL_PACKAGE_IMAGE)
    set(IN_ALL)
  endif()
  add_custom_target(${NAME} ${IN_ALL} DEPENDS ${EFI})
  add_custom_command(
    TARGET ${NAME}
    POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${ZEL_IMAGE_CHECKER} --machine ${ZEL_ARCH_${ARCH}_MACHINE} ${EFI}
    COMMENT "Checking the headers of ${NAME}.efi"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY ZEL_IMAGES "${EFI}|${ZEL_ARCH_${ARCH}_MACHINE}")
endfunction()

zel_add_image(ZelShellCommands X64)
zel_add_image(ZelShellCommandsDebug X64 FLAGS -DZEL_DEBUG)
zel_add_image(ZelShellCommandsAA64 AA64)
zel_add_image(ZelShellCommandsAA64Debug AA64 FLAGS -DZEL_DEBUG)

# The reference platform (ZelShellCommand/firmware): the platform's rules,
# its own entry, the memory routines, and the profile table that
# zel-platform-profiles writes from the profiles zel-shell reads. The tool
# is a host program built from the host library; ZEL_PLATFORM_PROFILES_TOOL
# names one built elsewhere (another build of the same sources), so that a
# build of the images alone compiles no host code.
set(ZEL_PLATFORM_PROFILES_TOOL "" CACHE FILEPATH
    "An existing zel-platform-profiles to write ZelPlatform's profile table with (default: build it)")
if(ZEL_PLATFORM_PROFILES_TOOL)
  set(ZEL_PLATFORM_PROFILES ${ZEL_PLATFORM_PROFILES_TOOL})
else()
  set(ZEL_PLATFORM_PROFILES zel-platform-profiles)
endif()
if(TARGET zel-platform-profiles OR ZEL_PLATFORM_PROFILES_TOOL)
  file(GLOB ZEL_PLATFORM_PROFILE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/sim/profiles/*.profile)
  set(ZEL_PLATFORM_PROFILE_ARGS default=default)
  foreach(PROFILE ${ZEL_PLATFORM_PROFILE_FILES})
    get_filename_component(PROFILE_NAME ${PROFILE} NAME_WE)
    if(NOT PROFILE_NAME STREQUAL "default")
      list(APPEND ZEL_PLATFORM_PROFILE_ARGS ${PROFILE_NAME}=${PROFILE})
    endif()
  endforeach()
  set(ZEL_PLATFORM_GENERATED ${CMAKE_BINARY_DIR}/image/generated)
  set(ZEL_PLATFORM_PROFILE_TABLE ${ZEL_PLATFORM_GENERATED}/ZelPlatformProfiles.inc)
  add_custom_command(
    OUTPUT ${ZEL_PLATFORM_PROFILE_TABLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_PLATFORM_GENERATED}
    COMMAND ${ZEL_PLATFORM_PROFILES} ${ZEL_PLATFORM_PROFILE_TABLE} ${ZEL_PLATFORM_PROFILE_ARGS}
    DEPENDS ${ZEL_PLATFORM_PROFILES} ${ZEL_PLATFORM_PROFILE_FILES}
    COMMENT "Profile table of ZelPlatform.efi"
    VERBATIM)
  file(GLOB ZEL_PLATFORM_IMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ZelShellCommand/firmware/efi/*.cpp)
  set(ZEL_PLATFORM_SOURCES ${ZEL_PLATFORM_RULES_SOURCES} ${ZEL_PLATFORM_IMAGE_SOURCES}
                           ${CMAKE_SOURCE_DIR}/ZelShellCommand/platform/ImageSupport.cpp)
  foreach(ARCH_NAME X64:ZelPlatform AA64:ZelPlatformAA64)
    string(REPLACE ":" ";" PAIR ${ARCH_NAME})
    list(GET PAIR 0 ARCH)
    list(GET PAIR 1 NAME)
    zel_add_image(${NAME} ${ARCH} SOURCES ${ZEL_PLATFORM_SOURCES} ENTRY ZelPlatformEntryPoint
                  FLAGS -I${ZEL_PLATFORM_GENERATED} DEPENDS ${ZEL_PLATFORM_PROFILE_TABLE})
  endforeach()
endif()

set(ZEL_SIGNING_KEY "" CACHE STRING
    "Key to sign the release images with: a PEM file, or with ZEL_SIGNING_ENGINE the engine's key id")
set(ZEL_SIGNING_CERT "" CACHE FILEPATH "X.509 certificate (PEM) of ZEL_SIGNING_KEY")
set(ZEL_SIGNING_ENGINE "" CACHE STRING "OpenSSL engine that holds ZEL_SIGNING_KEY (e.g. pkcs11), passed to sbsign --engine")

# Signs the release image NAME into NAME-signed.efi. The signature is made
# into a temporary file and checked there (sbverify against the given
# certificate, then the headers with the certificate table required), so a
# failed check leaves no signed image behind.
function(zel_sign_image NAME ARCH)
  set(EFI ${CMAKE_BINARY_DIR}/${NAME}.efi)
  set(SIGNED ${CMAKE_BINARY_DIR}/${NAME}-signed.efi)
  set(PARTIAL ${CMAKE_BINARY_DIR}/image/${NAME}/${NAME}-signed.efi.partial)
  # A PKCS#11 URI separates its attributes with ";", which is CMake's list
  # separator: kept as one argument.
  string(REPLACE ";" "$<SEMICOLON>" KEY "${ZEL_SIGNING_KEY}")
  set(ENGINE)
  set(KEY_FILE ${ZEL_SIGNING_KEY})
  if(ZEL_SIGNING_ENGINE)
    set(ENGINE --engine ${ZEL_SIGNING_ENGINE})
    set(KEY_FILE)
  endif()
  add_custom_command(
    OUTPUT ${SIGNED}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${SIGNED} ${PARTIAL}
    COMMAND ${ZEL_SBSIGN} ${ENGINE} --key "${KEY}" --cert ${ZEL_SIGNING_CERT} --output ${PARTIAL} ${EFI}
    COMMAND ${ZEL_SBVERIFY} --cert ${ZEL_SIGNING_CERT} ${PARTIAL}
    COMMAND ${Python3_EXECUTABLE} ${ZEL_IMAGE_CHECKER} --machine ${ZEL_ARCH_${ARCH}_MACHINE} --signed ${PARTIAL}
    COMMAND ${CMAKE_COMMAND} -E rename ${PARTIAL} ${SIGNED}
    DEPENDS ${NAME} ${EFI} ${ZEL_SIGNING_CERT} ${KEY_FILE} ${ZEL_IMAGE_CHECKER}
    COMMENT "Signing ${NAME}.efi into ${NAME}-signed.efi"
    VERBATIM)
  add_custom_target(${NAME}-signed ALL DEPENDS ${SIGNED})
endfunction()

if(ZEL_SIGNING_KEY OR ZEL_SIGNING_CERT)
  if(NOT ZEL_SIGNING_KEY OR NOT ZEL_SIGNING_CERT)
    message(FATAL_ERROR "signing needs both ZEL_SIGNING_KEY and ZEL_SIGNING_CERT")
  endif()
  find_program(ZEL_SBSIGN sbsign)
  find_program(ZEL_SBVERIFY sbverify)
  if(NOT ZEL_SBSIGN OR NOT ZEL_SBVERIFY)
    message(FATAL_ERROR "signing the images needs sbsign and sbverify (apt-get install sbsigntool)")
  endif()
  if(NOT EXISTS "${ZEL_SIGNING_CERT}")
    message(FATAL_ERROR "ZEL_SIGNING_CERT: ${ZEL_SIGNING_CERT} does not exist")
  endif()
  # The key is a file unless an engine holds it; the commands run in the
  # build tree, so a relative name would name another file there.
  if(NOT ZEL_SIGNING_ENGINE AND NOT IS_ABSOLUTE "${ZEL_SIGNING_KEY}")
    message(FATAL_ERROR "ZEL_SIGNING_KEY: give the key file as an absolute path (${ZEL_SIGNING_KEY})")
  endif()
  if(NOT ZEL_SIGNING_ENGINE AND NOT EXISTS "${ZEL_SIGNING_KEY}")
    message(FATAL_ERROR "ZEL_SIGNING_KEY: ${ZEL_SIGNING_KEY} does not exist")
  endif()
  zel_sign_image(ZelShellCommands X64)
  zel_sign_image(ZelShellCommandsAA64 AA64)
endif()

if(ZEL_BUILD_TESTS)
  # The header check itself: it passes the built images and rejects copies
  # with one header field patched.
  get_property(ZEL_IMAGE_LIST GLOBAL PROPERTY ZEL_IMAGES)
  string(REPLACE "|" ":" ZEL_IMAGE_LIST "${ZEL_IMAGE_LIST}")
  add_test(NAME image.header_check COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/check_efi_image_test.py
                                           ${ZEL_IMAGE_LIST})
  set_tests_properties(image.header_check PROPERTIES LABELS unit)
  # Two builds of the images at two paths give the same bytes; the second,
  # with a throwaway key, also signs them (sbverify).
  # This build's images are the first (plain) build.
  add_test(NAME image.reproducible_signed COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/image_build_test.py
                                                  ${CMAKE_SOURCE_DIR} --plain-build ${CMAKE_BINARY_DIR})
  set_tests_properties(image.reproducible_signed PROPERTIES LABELS image SKIP_RETURN_CODE 77 TIMEOUT 900 COST 20)
endif()
