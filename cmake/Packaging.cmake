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
# zelconfig in /usr/sbin and zel-shell in /usr/bin with their manual pages
# zelconfig(8) and zel-shell(1), the release driver image(s) under
# /usr/lib/zelshellcommands/, the JSON Schema under /usr/share/zelshellcommands/,
# and the documentation (copyright, changelog, README, the schema, the Ansible
# playbooks) under /usr/share/doc/zelshellcommands/.
set(ZEL_DOC_DIR share/doc/zelshellcommands)
set(ZEL_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/contrib/debian)

install(TARGETS zelconfig RUNTIME DESTINATION sbin)
if(TARGET zel-shell)
  install(TARGETS zel-shell RUNTIME DESTINATION bin)
endif()
# A stripped install (cpack, cmake --install --strip) also drops the
# compilers' .comment and .note sections, as Debian's dh_strip does.
foreach(ZEL_STRIPPED sbin/zelconfig bin/zel-shell)
  install(CODE "
    set(zel_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZEL_STRIPPED}\")
    if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${zel_file}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${zel_file}\"
                      RESULT_VARIABLE zel_strip)
      if(NOT zel_strip EQUAL 0)
        message(FATAL_ERROR \"strip \${zel_file} failed\")
      endif()
    endif()")
endforeach()

# Manual pages and the changelog, compressed without a name or time stamp.
function(zel_gzip SOURCE OUTPUT)
  add_custom_command(
    OUTPUT ${OUTPUT}
    COMMAND gzip -9nc ${SOURCE} > ${OUTPUT}
    DEPENDS ${SOURCE}
    COMMENT "Compressing ${SOURCE}")
endfunction()
set(ZEL_MAN_PAGE ${CMAKE_BINARY_DIR}/zelconfig.8.gz)
set(ZEL_SHELL_MAN_PAGE ${CMAKE_BINARY_DIR}/zel-shell.1.gz)
set(ZEL_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
zel_gzip(${CMAKE_SOURCE_DIR}/host/zelconfig/zelconfig.8 ${ZEL_MAN_PAGE})
zel_gzip(${CMAKE_SOURCE_DIR}/host/zel-shell/zel-shell.1 ${ZEL_SHELL_MAN_PAGE})
zel_gzip(${ZEL_DEBIAN_DIR}/changelog ${ZEL_CHANGELOG})
add_custom_target(zelconfig_man ALL DEPENDS ${ZEL_MAN_PAGE} ${ZEL_SHELL_MAN_PAGE} ${ZEL_CHANGELOG})
install(FILES ${ZEL_MAN_PAGE} DESTINATION share/man/man8)
# zelconfig's bash completion, where bash-completion loads it on demand.
install(FILES ${CMAKE_SOURCE_DIR}/host/zelconfig/zelconfig.bash-completion DESTINATION share/bash-completion/completions
        RENAME zelconfig)
if(TARGET zel-shell)
  install(FILES ${ZEL_SHELL_MAN_PAGE} DESTINATION share/man/man1)
endif()

# The package's version is the changelog's newest entry.
file(STRINGS ${ZEL_DEBIAN_DIR}/changelog ZEL_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT ZEL_CHANGELOG_HEAD MATCHES "^zelshellcommands \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "contrib/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: "
                      "${ZEL_CHANGELOG_HEAD}")
endif()

# The JSON Schema of zelconfig --json, where zelconfig --help names it (kept
# out of /usr/share/doc, which minimal systems leave out); the documentation
# directory links to it.
install(FILES ${CMAKE_SOURCE_DIR}/schemas/zelconfig.schema.json DESTINATION share/zelshellcommands)
install(FILES ${ZEL_DEBIAN_DIR}/copyright ${ZEL_CHANGELOG} ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${ZEL_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/systemd/README.md DESTINATION ${ZEL_DOC_DIR} RENAME README.systemd.md)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZEL_DOC_DIR}\")
  file(CREATE_LINK ../../zelshellcommands/zelconfig.schema.json
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZEL_DOC_DIR}/zelconfig.schema.json\" SYMBOLIC)")
# The fleet playbooks as they are in the sources, without their tests.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/contrib/ansible/ DESTINATION ${ZEL_DOC_DIR}/ansible
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        PATTERN tests EXCLUDE
        PATTERN CMakeLists.txt EXCLUDE
        PATTERN __pycache__ EXCLUDE
        PATTERN *.pyc EXCLUDE)
install(FILES ${ZEL_DEBIAN_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME zelshellcommands)

if(ZEL_PACKAGE_IMAGE AND TARGET ${ZEL_PACKAGE_IMAGE})
  install(FILES ${CMAKE_BINARY_DIR}/${ZEL_PACKAGE_IMAGE}.efi DESTINATION lib/zelshellcommands)
endif()

# Into a staging root (DESTDIR: cpack, the tests), every directory of the
# tree gets mode 0755 whatever the umask of the build: cmake makes the
# directories it needs with the umask. The top-level rules run after the
# subdirectories', so this one is the last.
install(CODE [[
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    set(zel_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE zel_dirs LIST_DIRECTORIES true "${zel_root}/*")
    set(zel_dir "${zel_root}")
    while(NOT zel_dir STREQUAL "$ENV{DESTDIR}" AND zel_dir MATCHES "^$ENV{DESTDIR}/.")
      list(APPEND zel_dirs "${zel_dir}")
      get_filename_component(zel_dir "${zel_dir}" DIRECTORY)
    endwhile()
    foreach(zel_dir IN LISTS zel_dirs)
      if(IS_DIRECTORY "${zel_dir}" AND NOT IS_SYMLINK "${zel_dir}")
        file(CHMOD "${zel_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                            WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endif()]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelshellcommands)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZelConfig from Linux through efivarfs, and the ZelShellCommands UEFI driver")
# The extended description (CPack puts the summary above it as the synopsis).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ZelConfig asks the platform firmware for a security task at the next boot
(TPM clear or enable, VBH, GNQ and XRGNQ memory encryption, KRM
provisioning, QRN key-ID bits) through the UEFI variable OobVbhTpmData, and
decodes the firmware's answer field by field.

This package provides zelconfig, the same command for a running Linux system
through efivarfs, with JSON and Prometheus documents for fleets; an hourly
status timer for the node exporter's textfile collector; zel-shell, which
runs the commands on an emulated UEFI platform; and the release UEFI
boot-service driver that adds ZelConfig and ZelShell to the UEFI Shell.")
set(CPACK_PACKAGE_CONTACT "ZelShellCommands developers <zelshellcommands-devel@lists.zelshellcommands.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
# zel-shell is linked dynamically: its dependencies come from dpkg-shlibdeps,
# which knows only the build machine's own libraries; a cross build names
# them itself (what dpkg-shlibdeps gives for the native build).
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  if(ZEL_EDIT_LIBRARY)
    string(REPLACE "libc6 (>= 2.34), " "libc6 (>= 2.34), libedit2 (>= 2.11-20080614-0), "
           CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The same modes whatever the umask of the build (also for directories that
# CPack makes).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
# Enable and start the status timer on install, stop and forget it on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/contrib/systemd/debian/postinst
    ${CMAKE_SOURCE_DIR}/contrib/systemd/debian/prerm ${CMAKE_SOURCE_DIR}/contrib/systemd/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Reproducible archives: every time stamp in the .deb is SOURCE_DATE_EPOCH,
# by default the time of the sources' last commit (cmake/PackagingTime.cmake.in).
set(ZEL_PACKAGING_SOURCE_DIR ${CMAKE_SOURCE_DIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/PackagingTime.cmake.in ${CMAKE_BINARY_DIR}/PackagingTime.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/PackagingTime.cmake)
# ... and the modes of the .deb's ar members are not the umask's.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebArMembers.cmake)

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
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/bin /usr/sbin /usr/share/man /usr/share/man/man1 /usr/share/man/man8
    /usr/lib/systemd /usr/lib/systemd/system /usr/lib/tmpfiles.d /usr/share/lintian /usr/share/lintian/overrides
    /usr/share/bash-completion /usr/share/bash-completion/completions)
# The timer as RHEL packages handle theirs (%systemd_post, %systemd_preun,
# %systemd_postun): enabled where the system's preset says so, stopped and
# disabled on erase.
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/contrib/systemd/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/contrib/systemd/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_SOURCE_DIR}/contrib/systemd/rpm/postun)

include(CPack)
