#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: zel_status
short_description: Read a host's ZEL request variable
description:
  - Runs C(zelconfig -s --json) on the host and returns the decoded state of its
    OobVbhTpmData variable as facts under the one key C(zel).
  - Never writes anything but zelconfig's log file.
version_added: "1.0.0"
author: ZelShellCommands developers
extends_documentation_fragment:
  - zelshellcommands.platform.zelconfig
options:
  advanced:
    description: Read with C(-a) as well.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
"""

EXAMPLES = r"""
- name: Read the ZEL status
  zelshellcommands.platform.zel_status:
  become: true

- name: Show it
  ansible.builtin.debug:
    msg: "{{ zel.task_hex }} performed={{ zel.performed }} KRM={{ zel.krm_provisioned }}"
"""

RETURN = r"""
ansible_facts:
  description: The decoded state under C(zel).
  returned: always
  type: dict
  contains:
    zel:
      description: >-
        answered, present, task, task_hex, performed, pending, succeeded, status_code,
        status_text, krm_provisioned, features_enabled, check, history, errors, result.
      type: dict
      returned: always
document:
  description: zelconfig's JSON document as it printed it.
  returned: when zelconfig answered one
  type: dict
zelconfig_rc:
  description: zelconfig's exit status.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zelshellcommands.platform.plugins.module_utils.zel_run import (
    ZELCONFIG_OPTIONS, first_line, make_log_dir, run_json)
from ansible_collections.zelshellcommands.platform.plugins.module_utils.zel_state import facts


def main():
    options = dict(ZELCONFIG_OPTIONS, advanced=dict(type="bool", default=False))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    make_log_dir(module.params["log_dir"])
    words = ["-s"] + (["-a"] if module.params["advanced"] else [])
    doc, rc, err = run_json(module, *words)
    if doc is None:
        module.fail_json(msg="no answer: " + (first_line(err) or "exit status %d" % rc), zelconfig_rc=rc,
                         ansible_facts={"zel": {"answered": False}})
    module.exit_json(changed=False, zelconfig_rc=rc, document=doc, ansible_facts={"zel": facts(doc)})


if __name__ == "__main__":
    main()
