#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: zel_request
short_description: Bring a host's ZEL task to its wanted state
description:
  - Reads the host (C(zelconfig -s --json)) and decides from its last answer
    and its request history whether the host is already in the wanted state
    (converged), the same request is stored and waits for a reboot (pending),
    or a request is needed; writes the request (C(zelconfig -t ... -n)) only
    in the last case. The state rules of each task are in the collection's
    docs/state-rules.md.
  - The task, info and data are checked before anything is read or written.
  - Never reboots the host; the result says whether a reboot is needed.
version_added: "1.0.0"
author: ZelShellCommands developers
extends_documentation_fragment:
  - zelshellcommands.platform.zelconfig
options:
  task:
    description: The task in hexadecimal as C(-t) takes it (C(19) or C(0x19)).
    type: str
    required: true
  info:
    description: Its C(-p) value, for the tasks that take one.
    type: str
  data:
    description: Its C(-e) value, for the operations that take one.
    type: str
  after:
    description:
      - For a task done once per request (a TPM clear, a discovery), a UTC time
        (2026-12-25T20:41:07Z); a performed request written before it does not
        count and the task is requested again.
    type: str
  replace_pending:
    description: Replace another task's request that is pending.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
"""

EXAMPLES = r"""
- name: Provision KRM
  zelshellcommands.platform.zel_request:
    task: "0x19"
    info: "01"
  become: true
  register: krm

- name: Reboot where the request was written
  ansible.builtin.reboot:
  become: true
  when: krm.reboot_required
"""

RETURN = r"""
decision:
  description: converged, pending, needed or blocked.
  returned: always
  type: str
why:
  description: The reason, in words.
  returned: always
  type: str
written:
  description: The request was written (never in check mode).
  returned: always
  type: bool
reboot_required:
  description: The host must reboot for its firmware to perform the request.
  returned: always
  type: bool
command:
  description: The zelconfig words the request is (or would be) written with.
  returned: always
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zelshellcommands.platform.plugins.module_utils.zel_run import (
    ZELCONFIG_OPTIONS, argv, failure, first_line, make_log_dir, run_json)
from ansible_collections.zelshellcommands.platform.plugins.module_utils.zel_state import (
    decide, decoded, requested, validate)


def main():
    options = dict(ZELCONFIG_OPTIONS,
                task=dict(type="str", required=True),
                info=dict(type="str"),
                data=dict(type="str"),
                after=dict(type="str"),
                replace_pending=dict(type="bool", default=False))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    p = module.params
    try:
        request = validate(p["task"], p["info"], p["data"])
    except ValueError as e:
        module.fail_json(msg=str(e), decision="blocked", written=False, reboot_required=False)
    words = request["words"] + ["-n"] + (["--replace-pending"] if p["replace_pending"] else [])
    result = dict(changed=False, written=False, reboot_required=False, command=argv(p, *words))
    if not module.check_mode:
        make_log_dir(p["log_dir"])
    doc, rc, err = run_json(module, "-s")
    if doc is None:
        module.fail_json(msg="no answer: " + (first_line(err) or "exit status %d" % rc), decision="blocked",
                         why="no answer", **result)
    decision, why = decide(doc, request, p["after"], p["replace_pending"])
    result.update(decision=decision, why=why)
    if decision == "pending":
        result["reboot_required"] = True
    if decision == "blocked":
        module.fail_json(msg=why, **result)
    if decision != "needed":
        module.exit_json(**result)
    result["changed"] = True
    if module._diff:
        result["diff"] = {"before": decoded(doc), "after": requested(request),
                          "before_header": "stored block", "after_header": "request"}
    if module.check_mode:
        module.exit_json(**result)
    wrote, rc, err = run_json(module, *words)
    if not wrote or wrote.get("written") is not True:
        module.fail_json(msg="request not written: " + failure(wrote, rc, err), zelconfig_rc=rc,
                         **dict(result, changed=False))
    result.update(written=True, reboot_required=True)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
