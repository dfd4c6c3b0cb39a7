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

function(zel_add_image NAME ARCH)
  set(OBJECTS)
  foreach(SOURCE ${ZEL_CORE_SOURCES})
    file(RELATIVE_PATH REL ${CMAKE_SOURCE_DIR}/ZelShellCommand ${SOURCE})
    string(REPLACE "/" "_" OBJ_NAME ${REL})
    set(OBJ ${CMAKE_BINARY_DIR}/image/${NAME}/${OBJ_NAME}.obj)
    add_custom_command(
      OUTPUT ${OBJ}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image/${NAME}
      COMMAND ${ZEL_CLANG} ${ZEL_ARCH_${ARCH}_CFLAGS} ${ZEL_IMAGE_CFLAGS} ${ARGN} -c ${SOURCE} -o ${OBJ}
      DEPENDS ${SOURCE}
      IMPLICIT_DEPENDS CXX ${SOURCE}
      COMMENT "UEFI image ${NAME}: ${REL}"
      VERBATIM)
    list(APPEND OBJECTS ${OBJ})
  endforeach()
  set(EFI ${CMAKE_BINARY_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${EFI}
    COMMAND ${ZEL_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:ZelModuleEntryPoint
            /nodefaultlib /dll /machine:${ZEL_ARCH_${ARCH}_MACHINE} /opt:ref /opt:icf
            /map:${CMAKE_BINARY_DIR}/image/${NAME}/${NAME}.map /out:${EFI} ${OBJECTS}
    DEPENDS ${OBJECTS}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/image/${NAME}/${NAME}.map
    COMMENT "Linking ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS ${EFI})
  add_custom_command(
    TARGET ${NAME}
    POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${ZEL_IMAGE_CHECKER} --machine ${ZEL_ARCH_${ARCH}_MACHINE} ${EFI}
    COMMENT "Checking the headers of ${NAME}.efi"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY ZEL_IMAGES "${EFI}|${ZEL_ARCH_${ARCH}_MACHINE}")
endfunction()

zel_add_image(ZelShellCommands X64)
zel_add_image(ZelShellCommandsDebug X64 -DZEL_DEBUG)
zel_add_image(ZelShellCommandsAA64 AA64)
zel_add_image(ZelShellCommandsAA64Debug AA64 -DZEL_DEBUG)

if(ZEL_BUILD_TESTS)
  # The header check itself: it passes the built images and rejects copies
  # with one header field patched.
  get_property(ZEL_IMAGE_LIST GLOBAL PROPERTY ZEL_IMAGES)
  string(REPLACE "|" ":" ZEL_IMAGE_LIST "${ZEL_IMAGE_LIST}")
  add_test(NAME image.header_check COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/check_efi_image_test.py
                                           ${ZEL_IMAGE_LIST})
  set_tests_properties(image.header_check PROPERTIES LABELS unit)
endif()
