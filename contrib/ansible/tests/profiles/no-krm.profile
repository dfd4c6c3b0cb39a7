# A platform without KRM: its Feature Support Discovery answer does not list
# the KRM Handler task (0x19), so a KRM rollout skips it. The format is
# described in host/sim/profiles/default.profile.
name = no-krm
in-band = yes
tasks = 01 02 03 04 05 06 0B 0C 0D 0E 0F 10 11 17 1A
feature-supported = VBH dTPM fTPM QRN BQA XRGNQ GNQ
feature-enabled = VBH fTPM BQA GNQ
tpm = 2.0
implementation-version = 2.1
