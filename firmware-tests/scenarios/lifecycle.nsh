# The release image from load to unload: both commands registered, a KRM
# request formed without a reset, a TPM clear with its real reset, the
# stored block read back on the next boot (plain and with its hex dump),
# and the unload, after which the shell no longer knows the commands.
setvar OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0 -nv -bs -rt =50584F2420002000022083000000000000000000000000000000000000000000
ZelShell
ZelConfig -t 19 -p 1 -n
ZelConfig -t 3
ZelConfig -s
ZelConfig -s -a
unload -n %ZelImageHandle%
ZelShell
