# Run by cpack after it wrote the packages (CPACK_POST_BUILD_SCRIPTS). CPack
# gives the three members of a .deb's ar archive (debian-binary,
# control.tar.*, data.tar.*) the modes of the files it made for them, so they
# follow the umask of the build (0600 under umask 077). Here every member's
# mode field is set to 100644, as dpkg-deb writes it, so that the .deb's bytes
# do not depend on the umask. The field has a fixed place and width in each
# 60-byte member header, so it is overwritten in place.
foreach(zel_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT zel_deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${zel_deb}" zel_size)
  file(READ "${zel_deb}" zel_magic LIMIT 8)
  if(NOT zel_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${zel_deb} is not an ar archive")
  endif()
  set(zel_offset 8)
  while(zel_offset LESS zel_size)
    # ar header: name 16, mtime 12, uid 6, gid 6, mode 8, size 10, "`\n".
    file(READ "${zel_deb}" zel_header OFFSET ${zel_offset} LIMIT 60)
    string(SUBSTRING "${zel_header}" 48 10 zel_member_size)
    string(STRIP "${zel_member_size}" zel_member_size)
    string(SUBSTRING "${zel_header}" 58 2 zel_fmag)
    if(NOT zel_member_size MATCHES "^[0-9]+$" OR NOT zel_fmag STREQUAL "`\n")
      message(FATAL_ERROR "${zel_deb}: no ar member header at offset ${zel_offset}")
    endif()
    math(EXPR zel_mode_offset "${zel_offset} + 40")
    execute_process(COMMAND printf "100644  "
                    COMMAND dd "of=${zel_deb}" bs=1 seek=${zel_mode_offset} conv=notrunc status=none
                    RESULT_VARIABLE zel_dd)
    if(NOT zel_dd EQUAL 0)
      message(FATAL_ERROR "${zel_deb}: could not set the mode of the ar member at ${zel_offset}")
    endif()
    # Members are padded to an even length.
    math(EXPR zel_offset "${zel_offset} + 60 + ${zel_member_size} + (${zel_member_size} % 2)")
  endwhile()
endforeach()
