# --- Target architecture of the packages ------------------------------------------------
# The packages hold the zelconfig of this build's target and the release
# driver image of the same architecture: an arm64 build (arm64-linux preset)
# packs the aarch64 zelconfig with ZelShellCommandsAA64.efi, an x86-64 one the
# x86-64 zelconfig with ZelShellCommands.efi.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(ZEL_PACKAGE_IMAGE ZelShellCommandsAA64)
  set(ZEL_PACKAGE_DEB_ARCH arm64)
  set(ZEL_PACKAGE_RPM_ARCH aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(ZEL_PACKAGE_IMAGE ZelShellCommands)
  set(ZEL_PACKAGE_DEB_ARCH amd64)
  set(ZEL_PACKAGE_RPM_ARCH x86_64)
else()
  # No driver image runs on other machines; cpack names the build machine's
  # architecture.
  set(ZEL_PACKAGE_IMAGE "")
endif()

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
if(ZEL_PACKAGE_IMAGE AND TARGET ${ZEL_PACKAGE_IMAGE})
  install(FILES ${CMAKE_BINARY_DIR}/${ZEL_PACKAGE_IMAGE}.efi DESTINATION lib/zelshellcommands)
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

# --- Architecture of the .deb ------------------------------------------------------------
# zelshellcommands_<version>_arm64.deb from the arm64 build: cpack would
# otherwise take the build machine's architecture.
if(ZEL_PACKAGE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEL_PACKAGE_DEB_ARCH})
endif()

# --- RPM package: cpack -G RPM in the build directory ------------------------------------
# For RHEL-family servers: the same files at the same paths as the .deb
# (/usr/lib/systemd/system is %{_unitdir} there, /usr/lib/tmpfiles.d
# %{_tmpfilesdir}), zelshellcommands-<version>-1.<x86_64|aarch64>.rpm.
# Debian's rpm knows no systemd macros: they are defined for rpmbuild here.
if(ZEL_PACKAGE_RPM_ARCH)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${ZEL_PACKAGE_RPM_ARCH})
endif()
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Base")
set(CPACK_RPM_PACKAGE_VENDOR "ZelShellCommands developers")
# Installed at /usr, as the .deb; not relocatable (CPack makes RPMs relocatable by default).
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_DESCRIPTION "zelconfig makes and reads ZelConfig platform requests (TPM, VBH, memory
encryption, KRM provisioning) from a running Linux system through efivarfs,
with the texts, rules and log file of the UEFI Shell command. The package also
holds the ZelShellCommands UEFI driver image, the JSON Schema of zelconfig
--json, and a systemd timer that publishes the request status for the
Prometheus node exporter.")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _unitdir /usr/lib/systemd/system
%define _tmpfilesdir /usr/lib/tmpfiles.d
%define _build_id_links none
%define debug_package %{nil}
%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}")
# Directories that the system's own packages (filesystem, systemd) own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/sbin /usr/share/man /usr/share/man/man8 /usr/lib/systemd
    /usr/lib/systemd/system /usr/lib/tmpfiles.d)
# The timer as RHEL packages handle theirs (%systemd_post, %systemd_preun,
# %systemd_postun): enabled where the system's preset says so, stopped and
# disabled on erase.
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/contrib/systemd/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/contrib/systemd/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/contrib/systemd/rpm/postun)

include(CPack)
