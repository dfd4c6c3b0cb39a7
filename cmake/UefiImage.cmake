# Builds ZelShellCommands.efi (release) and ZelShellCommandsDebug.efi (debug
# trace lines on I/O port 0x402) from the driver's sources with clang for the
# x86_64-unknown-windows target and lld-link: a relocatable PE32+ image with
# the EFI boot-service driver subsystem and no imports.
find_program(ZEL_CLANG NAMES clang++ clang++-14 clang)
find_program(ZEL_LLD_LINK NAMES lld-link lld-link-14)
if(NOT ZEL_CLANG OR NOT ZEL_LLD_LINK)
  message(WARNING "clang or lld-link not found: the UEFI image is not built (apt-get install clang lld)")
  return()
endif()

set(ZEL_IMAGE_CFLAGS
  --target=x86_64-unknown-windows -std=c++17 -ffreestanding -nostdlibinc -fshort-wchar -mno-red-zone
  -fno-exceptions -fno-rtti -fno-stack-protector -mno-stack-arg-probe -fno-builtin -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -Oz -ffunction-sections -fdata-sections -Wall -Wextra -Werror -DZEL_IMAGE
  -I${CMAKE_SOURCE_DIR}/ZelShellCommand)

function(zel_add_image NAME)
  set(OBJECTS)
  foreach(SOURCE ${ZEL_CORE_SOURCES})
    file(RELATIVE_PATH REL ${CMAKE_SOURCE_DIR}/ZelShellCommand ${SOURCE})
    string(REPLACE "/" "_" OBJ_NAME ${REL})
    set(OBJ ${CMAKE_BINARY_DIR}/image/${NAME}/${OBJ_NAME}.obj)
    add_custom_command(
      OUTPUT ${OBJ}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image/${NAME}
      COMMAND ${ZEL_CLANG} ${ZEL_IMAGE_CFLAGS} ${ARGN} -c ${SOURCE} -o ${OBJ}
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
            /nodefaultlib /dll /machine:x64 /opt:ref /opt:icf /out:${EFI} ${OBJECTS}
    DEPENDS ${OBJECTS}
    COMMENT "Linking ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS ${EFI})
endfunction()

zel_add_image(ZelShellCommands)
zel_add_image(ZelShellCommandsDebug -DZEL_DEBUG)
