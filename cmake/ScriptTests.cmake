# The checks that are scripts: the packages of this build and of the arm64
# cross build (label "package"), and a bounded run of every fuzz target
# (label "fuzz", which builds the fuzz preset in build-fuzz/). They run with
# "ctest --preset full"; "ctest --preset quick" leaves them out.
#
find_program(ZEL_BASH bash REQUIRED)

# The packages are built as a distribution builds them, from a clean copy of
# the checkout (scripts/deb-build.sh: dpkg-buildpackage, also with -a arm64
# and the cross toolchain), once each into build/packages/; the checks use
# them (ctest fixtures). The round trip installs on this machine: one at a time.
set(ZEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ZEL_RPM_ARCH aarch64)
else()
  set(ZEL_RPM_ARCH x86_64)
endif()
add_test(NAME package.deb_build COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-build.sh ${ZEL_PACKAGE_DIR}/host)
add_test(NAME package.deb_roundtrip COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-roundtrip.sh
  ${ZEL_PACKAGE_DIR}/host)
add_test(NAME package.deb_reproducible COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-reproducible.sh
  ${ZEL_PACKAGE_DIR}/host)
add_test(NAME package.rpm COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/rpm-check.sh ${ZEL_RPM_ARCH}
  ${ZEL_PACKAGE_DIR}/host)
set_tests_properties(package.deb_build PROPERTIES FIXTURES_SETUP zel-host-packages)
set_tests_properties(package.deb_roundtrip package.deb_reproducible package.rpm PROPERTIES
  FIXTURES_REQUIRED zel-host-packages)
set_tests_properties(package.deb_roundtrip PROPERTIES RESOURCE_LOCK zel-host-packages)

# The arm64 packages (installed into an empty tree with dpkg --root) and RPMs.
add_test(NAME package.arm64.deb_build COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-build.sh
  ${ZEL_PACKAGE_DIR}/arm64 -a arm64 -Pcross -B)
add_test(NAME package.arm64.deb_roundtrip COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-roundtrip-arm64.sh
  ${ZEL_PACKAGE_DIR}/arm64 ${ZEL_PACKAGE_DIR}/host)
add_test(NAME package.arm64.rpm COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/rpm-check.sh aarch64
  ${ZEL_PACKAGE_DIR}/arm64)
set_tests_properties(package.arm64.deb_build PROPERTIES FIXTURES_SETUP zel-arm64-packages)
set_tests_properties(package.arm64.deb_roundtrip PROPERTIES FIXTURES_REQUIRED "zel-arm64-packages;zel-host-packages")
set_tests_properties(package.arm64.rpm PROPERTIES FIXTURES_REQUIRED zel-arm64-packages)
set_tests_properties(package.deb_build package.deb_roundtrip package.deb_reproducible package.rpm
  package.arm64.deb_build package.arm64.deb_roundtrip package.arm64.rpm PROPERTIES
  LABELS package TIMEOUT 1200 SKIP_RETURN_CODE 77)

# Each fuzz target on the committed seeds, then for a bounded number of new
# inputs (fuzz/run-bounded.sh).
add_test(NAME fuzz.bounded COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/fuzz/run-bounded.sh)
set_tests_properties(fuzz.bounded PROPERTIES LABELS fuzz TIMEOUT 1800)

# The longest tests of a fresh tree (about their CPU seconds; ctest learns
# the real costs from a first run): "ctest -j" starts them first, so that
# they do not end the run alone. The two package builds come first of all:
# the checks of their packages wait for them.
set_tests_properties(package.deb_build PROPERTIES COST 200)
set_tests_properties(package.arm64.deb_build PROPERTIES COST 150)
set_tests_properties(package.deb_reproducible PROPERTIES COST 100)
set_tests_properties(package.rpm package.arm64.rpm PROPERTIES COST 40)
set_tests_properties(fuzz.bounded PROPERTIES COST 25)
set_tests_properties(package.deb_roundtrip package.arm64.deb_roundtrip PROPERTIES COST 15)
