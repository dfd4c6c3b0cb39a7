#!/usr/bin/python3
"""zel-shell --json: every document validates against the schema, agrees with
the console text of the same run, leaves the same log file, and for a few
blocks equals its expected document as a whole.

zelconfig gives the same documents as zel-shell for the same blocks.

Usage: json_test.py ZEL_SHELL ZELCONFIG SCHEMA EXPECTED_DIR [--update]
Exit 77 (skipped) when python3-jsonschema is missing.
"""

import json
import os
import re
import sys

try:
    import jsonschema
except ImportError:
    print("SKIP: python3-jsonschema is missing (apt-get install python3-jsonschema)")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelblocks  # noqa: E402

WHOLE = ["discovery-krm-provisioned", "krm-performed", "gnq-performed", "chain-identifier-8",
         "variable-12-bytes", "krm-completion-not-valid"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def console_lines(text):
    return text.replace("\r\n", "\n").split("\n")


def error_lines(lines):
    """Lines of the console that report an error, without their indentation:
    every line holding ERROR but the step outcomes that only say ERROR (or
    add the read's data size)."""
    plain = re.compile(r"^INFO: .* \} ERROR(, Data Size .*)?$")
    return [l.lstrip(" ") for l in lines if "ERROR" in l and not plain.match(l)]


def warning_lines(lines):
    return [l.lstrip(" ") for l in lines if "WARNING" in l]


def without_log_name(doc):
    """The document but for its log file's name, which holds the command
    line's switches and the time of the run."""
    return dict(doc, log=dict(doc["log"], path="LOGNAME" if doc["log"]["path"] else None))


def in_order(needles, lines):
    it = iter(lines)
    return all(any(n == l for l in it) for n in needles)


def agree(name, doc, text):
    lines = console_lines(text)
    check(doc["errors"] == error_lines(lines), f"{name}: errors {doc['errors']} vs text {error_lines(lines)}")
    warnings = warning_lines(lines)
    check(doc["warnings"] == warnings, f"{name}: warnings {doc['warnings']} vs text {warnings}")
    status = [re.match(r"^      Offset      0x0B, Status: 0x([0-9A-F]{2})(?:, (.*))?$", l) for l in lines]
    status = [m for m in status if m]
    header = doc["header"]
    if status:
        check(header is not None and header["status"]["code"] == int(status[0].group(1), 16),
              f"{name}: status code")
        check(header["status"]["text"] == status[0].group(2), f"{name}: status text")
    else:
        check(header is None, f"{name}: a header without a status line")
    for which in ("Initiation", "Completion"):
        shown = [m.group(1) for m in (re.match(rf"^ +\S+ Task {which} Status: (.*)$", l) for l in lines) if m]
        decoded = [r[which.lower()]["text"] for r in doc["records"] if r.get(which.lower())]
        check(shown == decoded, f"{name}: {which} {decoded} vs text {shown}")
    walk = [re.match(r"^      Additional Info# 0x([0-9A-F]{2}): ID 0x([0-9A-F]{2}), Length 0x([0-9A-F]{4}) bytes$", l)
            for l in lines]
    walk = [{"number": int(m.group(1), 16), "identifier": int(m.group(2), 16), "length": int(m.group(3), 16)}
            for m in walk if m]
    # The console counts records in one byte; the document does not wrap.
    chain = [dict(r, number=r["number"] % 256) for r in doc["chain"]]
    check(chain == walk, f"{name}: chain differs from the text's Additional Info# lines")
    result = "success" if "INFO: Read ZEL NV Storage and Analyze ZEL Task Status } Success" in lines else "error"
    check(doc["result"] == result, f"{name}: result")


def main():
    exe, zelconfig_exe, schema_path, expected_dir = (os.path.abspath(a) for a in sys.argv[1:5])
    update = "--update" in sys.argv
    schema = json.load(open(schema_path))
    validator = jsonschema.Draft202012Validator(schema)
    shell = zelblocks.ZelShell(exe)

    def validate(name, doc):
        error = jsonschema.exceptions.best_match(validator.iter_errors(doc))
        check(error is None, f"{name}: schema: {error and (list(error.absolute_path), error.message[:200])}")

    cases = dict(zelblocks.ALL, absent=None)
    for name, block in cases.items():
        text_code, text, text_log = shell.run(block)
        code, doc, log = shell.json(block)
        validate(name, doc)
        agree(name, doc, text)
        check(code == text_code, f"{name}: exit status {code} vs {text_code}")
        check(log is not None and log == text_log, f"{name}: the log file differs from text mode")
        if name in WHOLE or name == "absent":
            path = os.path.join(expected_dir, name + ".json")
            if update:
                json.dump(doc, open(path, "w"), indent=2)
                open(path, "a").write("\n")
            check(doc == json.load(open(path)), f"{name}: document differs from {path}")

    # With -a the hex dumps go to the console and the log only; the document
    # is the same as without them but for the command line.
    for name in ("krm-performed", "chain-identifier-8", "discovery-all-ones", "variable-1-byte"):
        block = zelblocks.ALL[name]
        command = ("ZelConfig", "-s", "-a")
        text_code, text, text_log = shell.run(block, command=command)
        code, doc, log = shell.json(block, command=command)
        validate(name + " -a", doc)
        agree(name + " -a", doc, text)
        check(code == text_code and log == text_log, f"{name} -a: exit status or log differs from text mode")
        _, plain, _ = shell.json(block)
        check(without_log_name(dict(doc, command="ZelConfig -s")) == without_log_name(plain), f"{name} -a: document differs from the one without -a")

    # The variable facts of an absent variable.
    _, doc, _ = shell.json(None)
    check(doc["variable"]["present"] is False and doc["variable"]["status"]["text"] == "EFI_NOT_FOUND"
          and doc["header"] is None and doc["records"] == [] and doc["result"] == "error", "absent variable")

    # -t documents: written, refused by the store, and before any variable exists.
    tasks = [
        ("task-written", zelblocks.GOLDEN["discovery-performed"], (), True),
        ("task-write-protected", zelblocks.GOLDEN["discovery-performed"],
         ("--fail", "SetVariable=EFI_WRITE_PROTECTED"), False),
        ("task-no-variable", None, (), False),
    ]
    for name, block, extra, written in tasks:
        command = ("ZelConfig", "-t", "19", "-p", "1", "-n")
        text_code, text, text_log = shell.run(block, command=command, extra=extra)
        code, doc, log = shell.json(block, command=command, extra=extra)
        validate(name, doc)
        check(code == text_code and log == text_log, f"{name}: exit status or log differs from text mode")
        check(doc["errors"] == error_lines(console_lines(text)), f"{name}: errors")
        # -n: "WARNING: System Reset Not Requested by user" is a warning of the document.
        check(doc["warnings"] == warning_lines(console_lines(text)), f"{name}: warnings {doc['warnings']}")
        check(doc["written"] is written and doc["reboot_required"] is written, f"{name}: written")
        path = os.path.join(expected_dir, name + ".json")
        if update:
            json.dump(doc, open(path, "w"), indent=2)
            open(path, "a").write("\n")
        check(doc == json.load(open(path)), f"{name}: document differs from {path}")

    # Command lines the parser refuses, and a request that cannot be formed:
    # the console's message lines are the document's errors (warnings stay
    # warnings), the result is "error", a -t line keeps the -t document, and
    # zelconfig exits 2 (refused). A -p that is no operation of its task is
    # zelconfig's own refusal, before anything runs: no document at all.
    discovery = zelblocks.GOLDEN["discovery-performed"]
    refused = [
        # name, command, zelconfig's exit status, expected document
        ("task-number-invalid", ("-t", "0x19"), 2, "task-number-invalid"),
        ("task-operation-not-valid", ("-t", "19", "-p", "7"), 2, "task-operation-not-valid"),
        ("task-e-not-required", ("-t", "19", "-p", "1", "-e", "2", "-z"), 2, None),
        ("status-p-without-t", ("-s", "-p", "1"), 2, None),
        ("status-help-ignores", ("-s", "-h"), 2, None),
    ]
    zelconfig = zelblocks.Zelconfig(zelconfig_exe)
    for name, words, exit_status, expected in refused:
        command = ("ZelConfig",) + words
        text_code, text, _ = shell.run(discovery, command=command)
        code, doc, _ = shell.json(discovery, command=command)
        validate(name, doc)
        lines = console_lines(text)
        check(doc["errors"] == error_lines(lines), f"{name}: errors {doc['errors']} vs text {error_lines(lines)}")
        check(doc["warnings"] == warning_lines(lines), f"{name}: warnings {doc['warnings']}")
        check(doc["errors"] or doc["warnings"], f"{name}: no message in the document")
        check(doc["result"] == "error" and code == text_code, f"{name}: result or exit status")
        check(("request" in doc) == ("-t" in words), f"{name}: the document's kind")
        if expected:
            path = os.path.join(expected_dir, expected + ".json")
            if update:
                json.dump(doc, open(path, "w"), indent=2)
                open(path, "a").write("\n")
            check(doc == json.load(open(path)), f"{name}: document differs from {path}")
        if "-t" in words and os.geteuid() != 0:
            continue
        for mode in (None, "json"):
            got, out, _ = zelconfig.run(discovery, mode, words)
            check(got == exit_status, f"zelconfig {name} ({mode or 'text'}): exit status {got}, not {exit_status}")
            if mode and name == "task-operation-not-valid":
                check(out == "", f"zelconfig {name}: no document, as for its other refusals")
            elif mode:
                check(without_log_name(json.loads(out)) == without_log_name(doc),
                      f"zelconfig {name}: document differs from zel-shell's")

    # A log directory that does not exist: the log file's ERROR and WARNING
    # lines are the document's, its log member says the file was not
    # written, and zelconfig exits 4 (the read itself succeeded) in every mode.
    missing = os.path.join(zelconfig.dir, "no-such-dir") + "/"
    for command in (("ZelConfig", "-s", "-z", missing), ("ZelConfig", "-t", "19", "-p", "1", "-n", "-z", missing)):
        name = "log directory missing, " + " ".join(command[1:3])
        text_code, text, _ = shell.run(discovery, command=command)
        code, doc, _ = shell.json(discovery, command=command)
        validate(name, doc)
        agree_lines = console_lines(text)
        check(doc["errors"] == error_lines(agree_lines) and "ERROR: Log File Create error" in doc["errors"],
              f"{name}: errors {doc['errors']}")
        check(doc["warnings"] == warning_lines(agree_lines) and "WARNING: Log File -> Not generated" in doc["warnings"],
              f"{name}: warnings {doc['warnings']}")
        check(doc["log"]["written"] is False and doc["log"]["error"] == "ERROR: Log File Create error"
              and doc["log"]["path"].startswith(missing), f"{name}: log {doc['log']}")
        check(doc["result"] == "success", f"{name}: result")
        if "-t" in command and os.geteuid() != 0:
            continue
        for mode in [None, "json"] + (["prometheus", "summary"] if "-s" in command else []):
            got, out, _ = zelconfig.run(discovery, mode, command[1:])
            check(got == 4, f"zelconfig {name} ({mode or 'text'}): exit status {got}, not 4")

    # zelconfig on an efivarfs-shaped directory: the same document as
    # zel-shell's, the same log as its own text mode, for -s and for -t.
    for name, block in cases.items():
        text_code, _, text_log = zelconfig.run(block)
        code, out, log = zelconfig.run(block, "json")
        _, doc, _ = shell.json(block)
        check(without_log_name(json.loads(out)) == without_log_name(doc),
                      f"zelconfig {name}: document differs from zel-shell's")
        check(code == text_code and log is not None and log == text_log,
              f"zelconfig {name}: exit status or log differs from text mode")
    if os.geteuid() == 0:
        command = ("-t", "19", "-p", "1", "-n")
        _, doc, _ = shell.json(zelblocks.GOLDEN["discovery-performed"], command=("ZelConfig",) + command)
        _, out, _ = zelconfig.run(zelblocks.GOLDEN["discovery-performed"], "json", command)
        check(without_log_name(json.loads(out)) == without_log_name(doc), "zelconfig -t: document differs from zel-shell's")
        stored = open(os.path.join(zelconfig.vars, zelblocks.VARIABLE_FILE), "rb").read()[4:]
        check(doc["request"] and stored.hex() == doc["request"]["hex"], "zelconfig -t: stored bytes differ")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(cases) + len(tasks) + len(refused)} documents, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
