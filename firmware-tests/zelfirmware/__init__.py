"""The real-firmware test harness: what each entry script of firmware-tests/
shares.

  machines  one table per architecture: the plain firmware, its Secure Boot
            build, the Linux guest's memory and console, the debug channel
  qemu      the one QEMU command line, starting a boot (serial reader,
            stall watch, QMP wake-up, retries) and the clock it runs on
  disk      the FAT image that is FS0:, and the tools it needs
  script    startup.nsh: its markers, writing it, cutting the console into
            the output of each command line
  text      what a console text looks like in a transcript (escapes off,
            controls shown, run-to-run values masked)
  compare   transcripts, diffs, the expected files, log-file checks, files
            left on FS0:
  cli       the options, skip message and work directory of every entry
            script
  scenarios the .nsh scenarios: parsing them and booting them across resets
  zel_shell the same scenarios through the host's emulated shell
  secure_boot the Secure Boot fixture: keys, the signed shell, signed and
            refused images
"""
