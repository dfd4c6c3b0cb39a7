# A soak in one boot: fifty analyses of a performed block print the same
# text each time and leave no more boot-services data pages behind than a
# built-in command does in the same loop with the same file work.
#! mkdir logs
# The block that the firmware left after performing task 0x03.
setvar OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0 -nv -bs -rt =50584F2420002000022083000000000000000000000000000000000000000000
# The shell's own allocations over a loop of a built-in: none seen.
memmap
#! repeat 50
echo A built-in command in the same loop
memmap
# Without a log file (its directory does not exist) a run creates nothing
# on the disk: every page it takes (pool buffer, log buffer) must come back.
#! repeat 50
ZelConfig -s -z fs0:\NoSuchDir\
memmap
# The first file created in a directory costs the firmware about six pages
# once (measured; a second directory costs five again: the file system
# keeps each directory cached while the volume is mounted). Taken here, so
# that it falls in neither of the loops below.
echo The first file in the log directory > fs0:\logs\Control-0-Named-Like-A-Log-File.Txt
memmap
# The control for the loop with log files: each run creates one new file in
# the log directory, the most that a run of ZelConfig can create there (its
# log file name changes with the second), with a name no shorter than the
# log file's. New directory entries cost the firmware about a page for
# every ten files.
#! repeat 50
echo A new file in the log directory > fs0:\logs\Control-%r-Named-Like-A-Log-File.Txt
memmap
#! repeat 50
ZelConfig -s -z fs0:\logs\
memmap
