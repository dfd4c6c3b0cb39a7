# A task request end to end in the release image: refused while the variable
# is absent, written when it exists, and the reset that it asks for.
ZelConfig -t 3 -n
dmpstore OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0
# A block that the firmware left after performing task 0x03.
setvar OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0 -nv -bs -rt =50584F2420002000022083000000000000000000000000000000000000000000
ZelConfig -t 19 -p 1 -n
dmpstore OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0
# Resets the machine; the rest runs in the next boot.
ZelConfig -t 3
ZelConfig -s
dmpstore OobVbhTpmData -guid 2A8EC022-11D0-43BB-A718-F0082239D8D0
