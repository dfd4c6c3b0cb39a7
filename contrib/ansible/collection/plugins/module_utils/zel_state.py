# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Desired state of a ZEL task on one host, decided from what the host's
`zelconfig -s --json` answered: the task's state rule (STATE_RULES, one row
per task and -p value, checked against the task catalogue), the stored
request, and the request history's note on it.

Every decision is one of
  converged  the answer proves the wanted state: nothing is written
  pending    the same request is stored and not performed yet: nothing is
             written, the host needs its reboot
  needed     the request must be written
  blocked    another request is pending (and replacing it was not allowed),
             or the answer cannot be read: nothing is written
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

# What each task's answer can prove. kind:
#   feature  a performed block's Feature Enabled bits prove it: `enabled`
#            lists features that must be on, `disabled` those that must be off
#   krm      the KRM state the block proves (a Feature Support Discovery
#            answer, or a KRM Handler run performed with success):
#            `provisioned` True/False, or `locked`
#   once     nothing that can be read back proves it (a TPM clear, a
#            discovery, key ID bits): the task is done once per request. It is
#            converged when the stored block is this task and -p value,
#            performed with success, and requested at or after `after` when
#            the operator gives one; else a request is needed.
# When the answer proves neither the state nor its opposite (no
# performed block, no discovery answer), the state is unknown and the module
# writes the request: the firmware's answer is how the state is learnt.
STATE_RULES = {
    0x01: {None: {"kind": "once"}},
    0x02: {None: {"kind": "once"}},
    0x03: {None: {"kind": "feature", "enabled": ["VBH", "dTPM"]}},
    0x04: {None: {"kind": "once"}},
    0x05: {None: {"kind": "once"}},
    0x06: {None: {"kind": "once"}},
    0x0B: {None: {"kind": "feature", "enabled": ["VBH", "fTPM"]}},
    0x0C: {None: {"kind": "once"}},
    0x0D: {None: {"kind": "once"}},
    0x0E: {None: {"kind": "once"}},
    0x0F: {None: {"kind": "feature", "disabled": ["VBH"]}},
    0x10: {None: {"kind": "feature", "disabled": ["dTPM"]}},
    0x11: {None: {"kind": "feature", "disabled": ["fTPM"]}},
    0x17: {
        0: {"kind": "feature", "disabled": ["GNQ"]},
        1: {"kind": "feature", "disabled": ["XRGNQ"]},
        2: {"kind": "feature", "disabled": ["GNQ", "XRGNQ"]},
        3: {"kind": "feature", "enabled": ["GNQ"]},
        4: {"kind": "feature", "enabled": ["XRGNQ"]},
        5: {"kind": "feature", "enabled": ["GNQ", "XRGNQ"]},
    },
    0x19: {
        0: {"kind": "krm", "provisioned": False},
        1: {"kind": "krm", "provisioned": True},
        2: {"kind": "krm", "locked": True},
    },
    0x1A: {
        0: {"kind": "feature", "disabled": ["QRN"]},
        1: {"kind": "feature", "enabled": ["QRN"]},
        2: {"kind": "once"},
        3: {"kind": "once"},
    },
}

# The tasks' and their -p values' names, as zelconfig's help lists them.
TASK_NAMES = {
    0x01: 'Feature Support Discovery',
    0x02: 'Feature Enable Status Discovery',
    0x03: 'Enable VBH/dTPM',
    0x04: 'dTPM Owner Clear Only',
    0x05: 'dTPM Clear and dTPM Activation',
    0x06: 'dTPM Clear and Enable VBH/dTPM',
    0x0B: 'Enable VBH/fTPM',
    0x0C: 'fTPM Owner Clear Only',
    0x0D: 'fTPM Clear and TPM Activation',
    0x0E: 'fTPM Clear and Enable VBH/fTPM',
    0x0F: 'Disable VBH only',
    0x10: 'Disable DTPM only',
    0x11: 'Disable FTPM only',
    0x17: 'GNQ/XRGNQ Handler',
    0x19: 'KRM Handler',
    0x1A: 'QRN Handler',
}
OPERATION_NAMES = {
    0x17: {0: 'Disable GNQ only', 1: 'Disable XRGNQ only', 2: 'Disable both GNQ and XRGNQ', 3: 'Enable GNQ only', 4: 'Enable XRGNQ only', 5: 'Enable both GNQ and XRGNQ'},
    0x19: {0: 'UnProvision KRM', 1: 'Provision KRM', 2: 'Lock KRM'},
    0x1A: {0: 'Disable QRN', 1: 'Enable QRN', 2: 'Set #of Key ID Bits for QRN', 3: 'Set #of Key ID Bits and Enable QRN'},
}

HEX = re.compile(r"^(0[xX])?[0-9A-Fa-f]+$")
# The answer's documents this code reads (see zelconfig.schema.json).
SCHEMA_VERSIONS = (1, 2)


def parse_hex(text, what, limit):
    """A number typed as zelconfig takes it ("19", "0x19"); ValueError with
    the reason for anything else."""
    text = "" if text is None else str(text).strip()
    if not HEX.match(text):
        raise ValueError("%s %r is not hexadecimal (give it as -t takes it: 19 or 0x19)" % (what, text))
    value = int(text, 16)
    if value > limit:
        raise ValueError("%s 0x%X is out of range (at most 0x%X)" % (what, value, limit))
    return value


def validate(task, info=None, data=None):
    """The request as numbers and the words for -t/-p/-e, checked against the
    state rules (the task catalogue's tasks and -p values) before anything
    is touched. ValueError with the reason."""
    number = parse_hex(task, "task", 0x7F)
    if number not in STATE_RULES:
        raise ValueError("task 0x%02X is not a task zelconfig knows" % number)
    rules = STATE_RULES[number]
    operation = None
    if None in rules:
        if info not in (None, ""):
            raise ValueError("task 0x%02X takes no info (-p)" % number)
    else:
        if info in (None, ""):
            raise ValueError("task 0x%02X needs its info (-p): one of %s" % (
                number, ", ".join("%X" % v for v in sorted(rules))))
        operation = parse_hex(info, "info", 0xFF)
        if operation not in rules:
            raise ValueError("task 0x%02X has no info 0x%X (one of %s)" % (
                number, operation, ", ".join("%X" % v for v in sorted(rules))))
    if data not in (None, ""):
        parse_hex(data, "data", 0xFFFFFFFF)
    words = ["-t", "%02X" % number]
    if operation is not None:
        words += ["-p", "%X" % operation]
    if data not in (None, ""):
        words += ["-e", "%X" % int(str(data), 16)]
    return {"task": number, "info": operation, "data": None if data in (None, "") else int(str(data), 16),
            "words": words}


def rule_of(task, info):
    rules = STATE_RULES[task]
    return rules[None] if None in rules else rules[info]


def _header(doc):
    return doc.get("header") or {}


def _records(doc):
    return [r for r in doc.get("records") or [] if isinstance(r, dict)]


def _request_bits(record):
    attribute = record.get("attribute")
    return attribute & 0x00FF if isinstance(attribute, int) else 0


def stored(doc):
    """What the stored block is: (task, performed, succeeded, pending)."""
    task = (_header(doc).get("task") or {})
    return task.get("number"), bool(task.get("performed")), doc.get("task_failed") is False, \
        doc.get("pending") is True


def _same_operation(doc, request):
    """The stored block's handler record asks for the request's -p value."""
    if request["info"] is None:
        return True
    for record in _records(doc):
        if "initiation" in record or "completion" in record:
            return _request_bits(record) == _request_bits_of(request)
    return False


# The request bits of each -p value, from the catalogue (for the handler tasks).
OPERATION_BITS = {
    0x17: {0: 0x02, 1: 0x08, 2: 0x0A, 3: 0x01, 4: 0x04, 5: 0x05},
    0x19: {0: 0x02, 1: 0x01, 2: 0x04},
    0x1A: {0: 0x02, 1: 0x01, 2: 0x10, 3: 0x11},
}


def _request_bits_of(request):
    return OPERATION_BITS.get(request["task"], {}).get(request["info"], 0)


def _features(doc):
    """Feature Enabled of a performed block (the firmware's word), or None."""
    task, performed, _, _ = stored(doc)
    if not performed or task is None:
        return None
    features = _header(doc).get("features") or []
    return {f.get("name"): bool(f.get("enabled")) for f in features if isinstance(f, dict)}


def _krm(doc):
    for record in _records(doc):
        krm = record.get("krm")
        if isinstance(krm, dict) and krm.get("valid"):
            return krm
    return None


def proven(doc, request, after=None):
    """True when the answer proves the wanted state, False when it proves
    the opposite, None when it proves neither."""
    rule = rule_of(request["task"], request["info"])
    kind = rule["kind"]
    if kind == "feature":
        features = _features(doc)
        if features is None:
            return None
        wanted = [(name, True) for name in rule.get("enabled", [])] + \
                 [(name, False) for name in rule.get("disabled", [])]
        if any(name not in features for name, _ in wanted):
            return None
        return all(features[name] == on for name, on in wanted)
    if kind == "krm":
        if "locked" in rule:
            krm = _krm(doc)
            if krm is not None and krm.get("locked") is not None:
                return bool(krm["locked"])
            task, performed, succeeded, _ = stored(doc)
            if task == 0x19 and performed and succeeded and _same_operation(doc, request):
                return True
            return None
        provisioned = doc.get("krm_provisioned")
        if provisioned is None:
            krm = _krm(doc)
            provisioned = None if krm is None else krm.get("provisioned")
        return None if provisioned is None else bool(provisioned) == rule["provisioned"]
    # once: this very request, performed with success (after the stated time).
    task, performed, succeeded, _ = stored(doc)
    if task != request["task"] or not performed or not succeeded or not _same_operation(doc, request):
        return None
    if after:
        written = (doc.get("history") or {}).get("written")
        if not written or str(written) < str(after):
            return None
    return True


def decide(doc, request, after=None, replace_pending=False):
    """(decision, why): converged, pending, needed or blocked."""
    if not isinstance(doc, dict) or doc.get("schema_version") not in SCHEMA_VERSIONS:
        return "blocked", "the host's answer is not a zelconfig document"
    task, performed, _, pending = stored(doc)
    if pending:
        if task == request["task"] and _same_operation(doc, request):
            return "pending", "the same request is stored and not performed yet: the host needs its reboot"
        if not replace_pending:
            return "blocked", "a request for task 0x%02X is pending (replace_pending allows replacing it)" % task
        return "needed", "replacing the pending request for task 0x%02X" % task
    if performed and task == request["task"] and doc.get("task_failed") and _same_operation(doc, request) \
            and not after:
        # The firmware performed this very request and failed it: writing it
        # again would only fail again (and reboot the host for nothing).
        status = _header(doc).get("status") or {}
        return "blocked", "the firmware failed this request (Status %s %s); not requested again" % (
            status.get("hex") or "", status.get("text") or "")
    supported = None
    for record in _records(doc):
        if isinstance(record.get("task_supported"), list) and record.get("valid"):
            supported = record["task_supported"]
    if performed and supported is not None and request["task"] not in supported:
        return "blocked", "the platform does not support task 0x%02X (its Feature Support Discovery answer)" % (
            request["task"])
    state = proven(doc, request, after)
    if state is True:
        return "converged", "already in the wanted state"
    if state is False:
        return "needed", "the answer shows the other state"
    return "needed", "the answer does not prove the state (unknown): the request learns it"


def decoded(doc):
    """The stored block, decoded for a diff: a few lines a person reads."""
    if not isinstance(doc, dict):
        return "no answer\n"
    variable = doc.get("variable") or {}
    if not variable.get("present"):
        return "variable: absent\n"
    header = _header(doc)
    task = header.get("task") or {}
    status = header.get("status") or {}
    lines = ["task: %s" % (task.get("hex") or "none"),
             "performed: %s" % ("yes" if task.get("performed") else "no (pending)"),
             "status: %s %s" % (status.get("hex") or "", status.get("text") or "")]
    for record in _records(doc):
        parts = [str(record.get("name") or "record")]
        if record.get("completion"):
            parts.append("completion: %s" % (record["completion"].get("text") or ""))
        if isinstance(record.get("krm"), dict):
            parts.append("KRM provisioned: %s" % record["krm"].get("provisioned"))
        lines.append("record: " + ", ".join(parts))
    return "\n".join(lines) + "\n"


def requested(request):
    """The block a request writes, decoded for a diff."""
    lines = ["task: 0x%02X" % request["task"], "performed: no (pending)", "status: 0xFF"]
    if request["info"] is not None:
        lines.append("info: 0x%X" % request["info"])
    if request["data"] is not None:
        lines.append("data: 0x%X" % request["data"])
    return "\n".join(lines) + "\n"


def facts(doc):
    """The decoded state a status read returns as facts."""
    task, performed, succeeded, pending = stored(doc)
    header = _header(doc)
    status = header.get("status") or {}
    return {
        "answered": True,
        "present": bool((doc.get("variable") or {}).get("present")),
        "task": task,
        "task_hex": None if task is None else "0x%02X" % task,
        "performed": performed,
        "pending": pending,
        "succeeded": succeeded if performed else None,
        "status_code": status.get("code"),
        "status_text": status.get("text"),
        "krm_provisioned": doc.get("krm_provisioned"),
        "features_enabled": sorted(n for n, on in (_features(doc) or {}).items() if on),
        "check": (doc.get("check") or {}).get("state"),
        "history": doc.get("history"),
        "errors": [e for e in doc.get("errors") or [] if isinstance(e, str)],
        "result": doc.get("result"),
    }


def _rule_text(rule):
    kind = rule["kind"]
    if kind == "feature":
        parts = ["%s enabled" % n for n in rule.get("enabled", [])] + \
                ["%s not enabled" % n for n in rule.get("disabled", [])]
        return ("a performed block's Feature Enabled: " + ", ".join(parts),
                "no performed block, or the features not reported: the request is written")
    if kind == "krm":
        if "locked" in rule:
            return ("a Feature Support Discovery answer with KRM locked, or this request performed with success",
                    "no such answer: the request is written")
        return ("the KRM state the block proves (krm_provisioned %s): a Feature Support Discovery answer, or a "
                "KRM Handler run performed with success" % ("true" if rule["provisioned"] else "false"),
                "krm_provisioned null: the request is written")
    return ("done once per request: the stored block is this request, performed with success (and written at "
            "or after `after`, when given)", "anything else: the request is written")


def rules_table():
    """The state rules as the collection's docs/state-rules.md gives them."""
    lines = ["# State rules of zel_request", "",
             "Generated from the state rules (`plugins/module_utils/zel_state.py`), which the unit tests hold "
             "to the task catalogue. A stored request of the same task and -p value that is not performed yet "
             "is *pending* (nothing written, the host needs its reboot); another pending request blocks the "
             "host unless `replace_pending` is given.", "",
             "| task | -p | what proves the wanted state | unknown: what the module does |",
             "|---|---|---|---|"]
    for task in sorted(STATE_RULES):
        for info in sorted(STATE_RULES[task], key=lambda v: -1 if v is None else v):
            proves, unknown = _rule_text(STATE_RULES[task][info])
            name = "0x%02X %s" % (task, TASK_NAMES[task])
            operation = "" if info is None else "%X %s" % (info, OPERATION_NAMES[task][info])
            lines.append("| %s | %s | %s | %s |" % (name, operation, proves, unknown))
    return "\n".join(lines) + "\n"
