# --- Debian package: cpack -G DEB in the build directory -------------------------------
# zelconfig in /usr/sbin, its manual page zelconfig(8), and the release
# driver image(s) under /usr/lib/zelshellcommands/.
install(TARGETS zelconfig RUNTIME DESTINATION sbin)
set(ZEL_MAN_PAGE ${CMAKE_BINARY_DIR}/zelconfig.8.gz)
add_custom_command(
  OUTPUT ${ZEL_MAN_PAGE}
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/host/zelconfig/zelconfig.8 > ${ZEL_MAN_PAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/host/zelconfig/zelconfig.8
  COMMENT "Compressing zelconfig.8")
add_custom_target(zelconfig_man ALL DEPENDS ${ZEL_MAN_PAGE})
install(FILES ${ZEL_MAN_PAGE} DESTINATION share/man/man8)
# The JSON Schema of zelconfig --json.
install(FILES ${CMAKE_SOURCE_DIR}/schemas/zelconfig.schema.json DESTINATION share/zelshellcommands)
if(TARGET ZelShellCommands)
  install(FILES ${CMAKE_BINARY_DIR}/ZelShellCommands.efi DESTINATION lib/zelshellcommands)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelshellcommands)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZelConfig from Linux through efivarfs, and the ZelShellCommands UEFI driver")
set(CPACK_PACKAGE_CONTACT "ZelShellCommands developers <zelshellcommands@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
# Enable and start the status timer on install, stop and forget it on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/contrib/systemd/debian/postinst
    ${CMAKE_SOURCE_DIR}/contrib/systemd/debian/prerm ${CMAKE_SOURCE_DIR}/contrib/systemd/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
