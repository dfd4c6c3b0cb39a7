# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Running zelconfig on the host for the modules: the command line from the
module's options, and its JSON document."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# The options both modules take to find and run zelconfig.
ZELCONFIG_OPTIONS = dict(
    zelconfig=dict(type="str", default="zelconfig"),
    efivars=dict(type="path"),
    log_dir=dict(type="path", default="/var/log/zelconfig/ansible"),
)


def argv(params, *words):
    out = [params["zelconfig"], "--no-key-input"]
    if params.get("efivars"):
        out += ["--efivars", params["efivars"]]
    return out + ["-z", params["log_dir"]] + list(words)


def run_json(module, *words):
    """(document or None, rc, stderr) of one zelconfig run with --json."""
    rc, out, err = module.run_command(argv(module.params, *words) + ["--json"])
    try:
        doc = json.loads(out)
    except ValueError:
        doc = None
    return (doc if isinstance(doc, dict) else None), rc, err


def first_line(text):
    lines = (text or "").strip().splitlines()
    return lines[0] if lines else ""


def failure(doc, rc, err):
    """Why a zelconfig run failed, in zelconfig's own words: its document's
    error lines, then what it said on stderr beside them (the cause, such as
    the system's error text for a failed write)."""
    errors = [e.strip() for e in (doc or {}).get("errors") or [] if isinstance(e, str) and e.strip()]
    said = [line.strip() for line in (err or "").splitlines() if line.strip()]
    causes = [line for line in said if line.split("zelconfig: ", 1)[-1] not in errors]
    text = "; ".join(errors) or "exit status %d" % rc
    return text + (" (%s)" % "; ".join(causes) if causes else "")


def make_log_dir(path):
    """zelconfig's log directory, made (0750) when missing."""
    if not os.path.isdir(path):
        os.makedirs(path, 0o750)
