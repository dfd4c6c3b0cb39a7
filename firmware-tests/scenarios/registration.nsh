# Registration with the shell, in the debug image (trace lines on port 0x402):
# the load, both commands, the shell's help, the run status, and the unload.
#! image debug
ZelShell
ZelShell x
ZelConfig
echo %lasterror%
help ZelConfig
# The shell keeps the last error of its own commands: a dynamic command's
# status does not reach %lasterror% (the debug port shows the handler's).
ZelShell
echo %lasterror%
unload -n %ZelImageHandle%
ZelShell
ZelConfig
