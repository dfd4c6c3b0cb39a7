# zel-shell platform profile: a platform without in-band ZEL support. Its
# firmware never creates OobVbhTpmData and leaves requests alone, so
# "ZelConfig -t" finds no variable to write to. The format is described in
# default.profile.
name = no-inband
in-band = no
tasks = none
feature-supported = VBH dTPM
feature-enabled = VBH dTPM
tpm = 2.0
implementation-version = 1.0
