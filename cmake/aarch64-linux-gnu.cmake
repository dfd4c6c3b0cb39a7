# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and its multiarch libraries (libgtest-dev:arm64 in
# /usr/lib/aarch64-linux-gnu). The tests' executables run under qemu-user:
# CTest starts them through CMAKE_CROSSCOMPILING_EMULATOR, and so do the
# tests that start zel-shell or zelconfig themselves.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_CROSS_TRIPLE})
# zelconfig is static; zel-shell and the tests load the arm64 C++ runtime
# from the cross toolchain's tree (-L: QEMU's prefix for the dynamic loader).
find_program(ZEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64} -L /usr/${ZEL_CROSS_TRIPLE})
endif()
