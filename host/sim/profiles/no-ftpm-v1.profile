# zel-shell platform profile: a platform without firmware TPM, with a TPM 1.2
# discrete TPM and a GNQ/XRGNQ implementation of version 1 (its GNQ/XRGNQ
# Handler answers carry no initiation or completion status). The format is
# described in default.profile.
name = no-ftpm-v1
in-band = yes
tasks = 01 02 03 04 05 06 0F 10 17 19 1A
feature-supported = VBH dTPM QRN KRM XRGNQ GNQ
feature-enabled = VBH dTPM GNQ
tpm = 1.2
tpm-locked = no
implementation-version = 1.0
xrgnq-max-keys = 0x000F
xrgnq-max-keyid-bits = 4
xrgnq-keyid-bits = 4
xrgnq-keys-available = 0x000F
qrn-max-keyid-bits = 6
qrn-keyid-bits = 0
krm-flash-update-outside-smm = yes
krm-cpld-count = 2
krm-cwl-level1 = no
krm-cwl-level2 = no
krm-provisioned = no
krm-locked = no
krm-recovery-count = 0
krm-last-recovery-reason = 0
krm-panic-count = 0
krm-last-panic-reason = 0
