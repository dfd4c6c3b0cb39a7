# The analysis of a KRM provisioning that the firmware performed (Attribute
# 0xC001), with the log in the current directory and in a -z directory.
#! mkdir logs
setvar OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0 -nv -bs -rt =50584F242500200002F79900000000200020000000000200000000000000000006050001C0
ZelConfig -s
ZelConfig -s -z fs0:\logs\
