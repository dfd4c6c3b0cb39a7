#!/usr/bin/env bash
# Boots the driver in real firmware with the reference platform: OVMF (x64)
# or AAVMF (AArch64) under QEMU, ZelShellCommands.efi and ZelPlatform.efi on
# FS0:, the handler installed as a driver load option, at FS0:\> with
# ZelShellCommands loaded on this terminal (Ctrl-A X quits QEMU).
#
#   ./run-firmware.sh [--arch x64|aa64] [--secure-boot] [--tpm] [--profile NAME]
#                     [--script FILE] [--keep DIR] [--logs DIR]
#
# Builds what it needs first (the default preset). On exit the log files of
# FS0: are copied to ./run-firmware-logs (or --logs DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The build's own output is shown only when it fails. The launcher's test,
# which runs beside other tests of the same build, sets
# ZEL_RUN_FIRMWARE_BUILT=1 and names the images with --image-dir.
if [ "${ZEL_RUN_FIRMWARE_BUILT:-}" = 1 ]; then
  exec python3 "$here/firmware-tests/run_firmware.py" --image-dir "$here/build" "$@"
fi
built=$(mktemp)
trap 'rm -f "$built"' EXIT
if ! { [ -f "$here/build/CMakeCache.txt" ] || (cd "$here" && cmake --preset default); } >"$built" 2>&1 ||
  ! cmake --build "$here/build" -j "$(nproc)" --target ZelShellCommands ZelShellCommandsAA64 ZelPlatform \
    ZelPlatformAA64 >>"$built" 2>&1; then
  cat "$built" >&2
  echo "run-firmware: the build failed" >&2
  exit 1
fi
rm -f "$built"
trap - EXIT
exec python3 "$here/firmware-tests/run_firmware.py" --image-dir "$here/build" "$@"
