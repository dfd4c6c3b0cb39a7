# --- Installed files (cmake --install; the Debian and RPM packages) ----------------------
# What the packages are made of, at prefix /usr: zelconfig in sbin and
# zel-shell in bin with their manual pages, the release driver image of the
# build's target architecture under lib/zelshellcommands, the JSON Schema of
# zelconfig --json under share/zelshellcommands, zel-shell's platform
# profiles under share/zel-shell/profiles, the fleet playbooks and the
# Prometheus alert rules and dashboard. The Ansible collection is installed
# by the packages (scripts/install-collection.py, with ansible-galaxy). The
# packages' own files (changelog, copyright, maintainer scripts) are in
# debian/ and the RPM build recipe, which split these into the packages
# zelshellcommands and zel-shell.

install(TARGETS zelconfig RUNTIME DESTINATION sbin)
install(FILES ${CMAKE_SOURCE_DIR}/host/zelconfig/zelconfig.8 DESTINATION share/man/man8)
# zelconfig's bash completion, where bash-completion loads it on demand.
install(FILES ${CMAKE_SOURCE_DIR}/host/zelconfig/zelconfig.bash-completion DESTINATION share/bash-completion/completions
        RENAME zelconfig)
if(TARGET zel-shell)
  install(TARGETS zel-shell RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/host/zel-shell/zel-shell.1 DESTINATION share/man/man1)
  file(GLOB ZEL_PROFILES ${CMAKE_SOURCE_DIR}/host/sim/profiles/*.profile)
  install(FILES ${ZEL_PROFILES} DESTINATION share/zel-shell/profiles)
endif()
if(ZEL_PACKAGE_IMAGE AND TARGET ${ZEL_PACKAGE_IMAGE})
  install(FILES ${CMAKE_BINARY_DIR}/${ZEL_PACKAGE_IMAGE}.efi DESTINATION lib/zelshellcommands)
endif()

# The version is the package changelog's newest entry: a release updates both.
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog ZEL_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT ZEL_CHANGELOG_HEAD MATCHES "^zelshellcommands \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${ZEL_CHANGELOG_HEAD}")
endif()

# The JSON Schema, where zelconfig --help names it (kept out of
# /usr/share/doc, which minimal systems leave out).
install(FILES ${CMAKE_SOURCE_DIR}/schemas/zelconfig.schema.json DESTINATION share/zelshellcommands)
# The operator's README (the developer README stays in the sources) and the
# status timer's.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/operator/README.md DESTINATION share/doc/zelshellcommands)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/systemd/README.md DESTINATION share/doc/zelshellcommands
        RENAME README.systemd.md)
# The fleet playbooks as they are in the sources, without their tests, and
# without the link that lets them find the collection in the sources: where
# installed they run the collection the package installs.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/contrib/ansible/ DESTINATION share/doc/zelshellcommands/ansible
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        PATTERN tests EXCLUDE
        PATTERN collections EXCLUDE
        PATTERN CMakeLists.txt EXCLUDE
        PATTERN __pycache__ EXCLUDE
        PATTERN *.pyc EXCLUDE)
# The alert rules and the Grafana dashboard of zelconfig's metrics, where the
# manual page names them.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/prometheus/zelconfig.rules.yml
              ${CMAKE_SOURCE_DIR}/contrib/prometheus/zelconfig-dashboard.json
        DESTINATION share/doc/zelshellcommands/prometheus)

# Into a staging root (DESTDIR: the packages, the tests), every directory of
# the tree gets mode 0755 whatever the umask of the build: cmake makes the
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
