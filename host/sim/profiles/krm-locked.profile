# zel-shell platform profile: a platform whose KRM is provisioned and locked.
# It lists the KRM Handler task, so a rollout writes the request, but every
# KRM Handler request it performs fails: initiation "KRM already locked",
# completion "Task not initiated", header Status 0x0F (Extended Error). The
# format is described in default.profile.
name = krm-locked
in-band = yes
tasks = 01 02 03 04 05 06 0B 0C 0D 0E 0F 10 11 17 19 1A
feature-supported = VBH dTPM fTPM QRN BQA KRM XRGNQ GNQ
feature-enabled = VBH fTPM BQA GNQ
tpm = 2.0
implementation-version = 2.1
krm-cpld-count = 1
krm-provisioned = yes
krm-locked = yes
