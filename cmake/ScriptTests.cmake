# The checks that are scripts: the packages of this build and of the arm64
# cross build (label "package"), and a bounded run of every fuzz target
# (label "fuzz", which builds the fuzz preset in build-fuzz/). They run with
# "ctest --preset full"; "ctest --preset quick" leaves them out.
#
# The arm64 package checks need the arm64-linux preset built first (as
# ./run-tests.sh does) in ZEL_ARM64_BUILD_DIR; without it they are skipped
# and say so.
set(ZEL_ARM64_BUILD_DIR ${CMAKE_SOURCE_DIR}/build-arm64 CACHE PATH "The arm64-linux build the arm64 package checks use")
find_program(ZEL_BASH bash REQUIRED)

# The package checks of this build pack it in its own tree: one at a time.
add_test(NAME package.deb_roundtrip COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-roundtrip.sh ${CMAKE_BINARY_DIR})
add_test(NAME package.deb_reproducible COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/deb-reproducible.sh
  ${CMAKE_BINARY_DIR})
add_test(NAME package.rpm COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/scripts/rpm-check.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package.deb_roundtrip package.deb_reproducible package.rpm PROPERTIES
  LABELS package TIMEOUT 1200 RESOURCE_LOCK zel-host-packages SKIP_RETURN_CODE 77)

# The arm64 build's .deb (installed into an empty tree) and RPM.
set(ZEL_ARM64_SKIP_IF_UNBUILT ${CMAKE_SOURCE_DIR}/scripts/needs-build.sh ${ZEL_ARM64_BUILD_DIR} arm64-linux)
add_test(NAME package.arm64.deb_roundtrip COMMAND ${ZEL_BASH} ${ZEL_ARM64_SKIP_IF_UNBUILT}
  ${CMAKE_SOURCE_DIR}/scripts/deb-roundtrip-arm64.sh ${ZEL_ARM64_BUILD_DIR} ${CMAKE_BINARY_DIR})
add_test(NAME package.arm64.rpm COMMAND ${ZEL_BASH} ${ZEL_ARM64_SKIP_IF_UNBUILT}
  ${CMAKE_SOURCE_DIR}/scripts/rpm-check.sh ${ZEL_ARM64_BUILD_DIR})
set_tests_properties(package.arm64.deb_roundtrip package.arm64.rpm PROPERTIES
  LABELS package TIMEOUT 1200 RESOURCE_LOCK zel-arm64-packages SKIP_RETURN_CODE 77)

# Each fuzz target for ZEL_FUZZ_SECONDS on the committed seeds.
add_test(NAME fuzz.bounded COMMAND ${ZEL_BASH} ${CMAKE_SOURCE_DIR}/fuzz/run-bounded.sh)
set_tests_properties(fuzz.bounded PROPERTIES LABELS fuzz TIMEOUT 1800)

# The longest tests of a fresh tree (seconds on 2 cores; ctest learns the
# real costs from a first run): "ctest -j" starts them first, so that they do
# not end the run alone.
set_tests_properties(fuzz.bounded PROPERTIES COST 150)
set_tests_properties(package.deb_roundtrip PROPERTIES COST 40)
