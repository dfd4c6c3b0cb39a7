#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: zel_report
short_description: Write a fleet report on the controller
description:
  - Writes the rows of a fleet report as C(NAME.csv) and C(NAME.md) in a directory of the controller
    (made, mode 0755, when missing), each file written whole to a new file and renamed over the old one.
  - Runs on the controller only (an action); nothing is sent to a host. Writes in check mode too, since
    the report is then the plan.
  - Every cell is escaped for its format (CSV formula prefixes, Markdown and HTML characters).
version_added: "1.0.0"
author: ZelShellCommands developers
options:
  dir:
    description: The report directory, absolute.
    type: path
    required: true
  name:
    description: The report's file name without its extension (no directory part).
    type: str
    required: true
  latest:
    description:
      - Also point the links C(LATEST-latest.csv) and C(LATEST-latest.md) at the report (a link or file of
        that name is replaced, never followed).
    type: str
  title:
    description: The Markdown report's title.
    type: str
  columns:
    description: The table's columns, in order.
    type: list
    elements: str
    required: true
  rows:
    description: The table's rows, one dict per host.
    type: list
    elements: dict
    required: true
  summary:
    description: The summary lines that open the report, as (label, value) pairs.
    type: list
    elements: list
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
"""

EXAMPLES = r"""
- name: Write the report
  zelshellcommands.platform.zel_report:
    dir: /srv/zel-reports
    name: zel-status-20261225T100000Z
    latest: zel-status
    title: ZEL fleet status
    columns: "{{ 'status' | zelshellcommands.platform.zel_columns }}"
    rows: "{{ rows }}"
"""

RETURN = r"""
paths:
  description: The files written, the .csv and the .md.
  returned: success
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(dir=dict(type="path", required=True),
                                              name=dict(type="str", required=True),
                                              latest=dict(type="str"),
                                              title=dict(type="str"),
                                              columns=dict(type="list", elements="str", required=True),
                                              rows=dict(type="list", elements="dict", required=True),
                                              summary=dict(type="list", elements="list")))
    module.fail_json(msg="zel_report runs on the controller as an action; it has no module to run on a host")


if __name__ == "__main__":
    main()
