# zel-shell platform profile: what the simulated platform firmware reports
# and how it answers ZEL requests. This one is the platform with every
# feature; zel-shell embeds it as "--platform default".
#
# Format: one "key = value" per line; blank lines and lines starting with #
# are ignored; keys may come in any order and a missing key keeps the value
# given below. Numbers are decimal or 0x-prefixed hexadecimal.
#   name                  a word naming the platform
#   in-band               yes/no: in-band ZEL support. Without it the firmware
#                         neither creates OobVbhTpmData nor acts on requests.
#   tasks                 the supported-task bitmap: hexadecimal task numbers
#                         as typed after -t, or "none"
#   feature-supported     Feature Supported: names out of VBH dTPM fTPM QRN
#                         BQA KRM XRGNQ GNQ, "none", or one 0x number
#   feature-enabled       Feature Enabled at first power-on (same forms);
#                         the TPM, VBH, GNQ, XRGNQ, QRN tasks change it, and
#                         the KRM bit follows krm-provisioned
#   tpm                   2.0 or 1.2: TPM Usage bit 2
#   tpm-locked            yes/no: TPM clear tasks fail with "TPM Locked"
#   implementation-version  MAJOR.MINOR (decimal, 0-255 each); below 2 the
#                         GNQ/XRGNQ Handler record carries no status codes
#   xrgnq-max-keys        Max #of XRGNQ Keys allowed
#   xrgnq-max-keyid-bits  Max #of Bits allowed for XRGNQ KeyID (also the
#                         GNQ/XRGNQ Handler record's Max #of Bits available)
#   xrgnq-keyid-bits      #of Bits allocated for XRGNQ KeyID
#   xrgnq-keys-available  #of XR-GNQ Keys available (also the GNQ/XRGNQ
#                         Handler record's Max #of XRGNQ Keys Available)
#   qrn-max-keyid-bits    largest #of Key ID Bits a QRN request may set
#   qrn-keyid-bits        #of Bits allocated for QRN KeyID at first power-on;
#                         #of QRN Keys available is 2^bits - 1 (at most 0xFFFF)
#   krm-flash-update-outside-smm, krm-cwl-level1, krm-cwl-level2,
#   krm-provisioned, krm-locked   yes/no: the KRM State bits (KRM supported
#                         is the KRM bit of feature-supported)
#   krm-cpld-count        number of CPLD devices, 0-15 (KRM State bits 8-11)
#   krm-recovery-count, krm-last-recovery-reason, krm-panic-count,
#   krm-last-panic-reason  the KRM counters and reasons, 0-255
#
# The state that requests change (feature-enabled, krm-provisioned,
# krm-locked, qrn-keyid-bits) is kept in the --nvram store and survives
# resets; editing the profile starts the simulated machine afresh.
name = every-feature
in-band = yes
tasks = 01 02 03 04 05 06 0B 0C 0D 0E 0F 10 11 17 19 1A
feature-supported = VBH dTPM fTPM QRN BQA KRM XRGNQ GNQ
feature-enabled = VBH fTPM BQA GNQ
tpm = 2.0
tpm-locked = no
implementation-version = 2.1
xrgnq-max-keys = 0x003F
xrgnq-max-keyid-bits = 6
xrgnq-keyid-bits = 6
xrgnq-keys-available = 0x003F
qrn-max-keyid-bits = 8
qrn-keyid-bits = 0
krm-flash-update-outside-smm = no
krm-cpld-count = 1
krm-cwl-level1 = yes
krm-cwl-level2 = no
krm-provisioned = no
krm-locked = no
krm-recovery-count = 0
krm-last-recovery-reason = 0
krm-panic-count = 0
krm-last-panic-reason = 0
