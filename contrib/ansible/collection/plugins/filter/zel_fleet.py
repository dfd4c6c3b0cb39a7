# Filters of the collection's playbooks: they turn what the hosts answered
# (the registered results of zel_status and zel_request, whose documents are
# what `zelconfig ... --json` printed) into the report rows and summaries, and
# render the reports. Plain Python standard library; nothing here reads
# console text, only the JSON document's fields.

import csv
import io
import json
import os
import re

FSD_RECORD = 0x02
# The document versions these filters read: version 2 only adds members
# (task numbers also as text, the log file's fate...), so every field used
# here means the same in both.
SCHEMA_VERSIONS = (1, 2)

# What a host answers is hostile input. An answer (the document's text) of
# more than MAX_ANSWER bytes is refused for that host; every text taken from
# a host is made valid UTF-8 (lone surrogates, bytes that are not UTF-8 and
# control characters become U+FFFD) and cut to MAX_TEXT characters (the cut
# marked with "..."). The reports then escape it for their format: CSV
# cells that a spreadsheet would read as a formula get a leading "'",
# Markdown cells have their table, emphasis, link and HTML characters
# escaped, so that no host can add a row, a link, an image or markup.
MAX_ANSWER = 1024 * 1024
MAX_TEXT = 300

STATUS_COLUMNS = ["host", "answered", "variable", "task", "performed", "status_code", "status_text",
                  "features_enabled", "krm_provisioned", "errors"]


def _hex(value):
    return "0x%02X" % value


def _yes_no(flag):
    return "yes" if flag else "no"


def _first_line(text):
    lines = (text or "").strip().splitlines()
    return lines[0].strip() if lines else ""


def _clean(text):
    """A host's text, safe to keep: valid UTF-8 (a lone surrogate, or one
    that stands for a byte that was not UTF-8, becomes U+FFFD), no control
    characters, at most MAX_TEXT characters."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    text = str(text)
    # Line breaks and tabs become blanks (one text, one line); other controls U+FFFD.
    text = "".join(" " if c in "\t\n\r" else
                   "\ufffd" if (ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 or 0xD800 <= ord(c) <= 0xDFFF) else c
                   for c in text)
    return text if len(text) <= MAX_TEXT else text[:MAX_TEXT - 3] + "..."


def _reason(result):
    """Why a host's step failed, in one clean line: its stderr's first line,
    or its message (the command module's words for a missing program said
    plainly)."""
    detail = _first_line(result.get("stderr")) or _first_line(result.get("msg"))
    if "[Errno 2]" in detail and "cmd" in result:
        command = result.get("cmd") or "zelconfig"
        program = command[0] if isinstance(command, list) and command else str(command).split(" ")[0]
        detail = "%s not found on the host" % program
    return _clean(detail)


def _cleaned(value, depth=0):
    """A host's document with every text cleaned (keys too); nesting deeper
    than a zelconfig document's is dropped."""
    if depth > 8:
        return None
    if isinstance(value, dict):
        return {_clean(k): _cleaned(v, depth + 1) for k, v in value.items()}
    if isinstance(value, list):
        return [_cleaned(v, depth + 1) for v in value]
    if isinstance(value, (str, bytes)):
        return _clean(value)
    return value


def zel_document(result):
    """The JSON document of a zelconfig run, or None with the reason it is missing.

    A document is an answer whatever zelconfig's exit status: an absent
    variable (exit status 3) or a request line ZelConfig refused (2) is still
    one document with the error in it.
    """
    if not isinstance(result, dict) or not result:
        return None, "no answer: not run"
    if result.get("unreachable"):
        return None, "no answer: unreachable: " + _clean(_first_line(result.get("msg")))
    if isinstance(result.get("document"), dict):
        # zel_status's result: the document it parsed on the host.
        stdout = json.dumps(result["document"])
    else:
        stdout = result.get("stdout") or ""
    if len(stdout) > MAX_ANSWER:
        return None, "no answer: an answer of %d bytes refused (more than %d)" % (len(stdout), MAX_ANSWER)
    try:
        doc = json.loads(stdout) if isinstance(stdout, str) else None
    except (ValueError, RecursionError):
        doc = None
    doc = _cleaned(doc)
    if isinstance(doc, dict) and doc.get("schema_version") in SCHEMA_VERSIONS:
        return doc, ""
    if isinstance(doc, dict):
        return None, "no answer: unknown schema_version %s" % doc.get("schema_version")
    detail = _reason(result)
    if not detail and "rc" in result:
        detail = "exit status %s" % result["rc"]
    return None, "no answer: " + (detail or "no JSON document")


def _errors(doc):
    return "; ".join(e.strip() for e in doc.get("errors") or [])


def _header(doc):
    return doc.get("header") or {}


def _discovery_record(doc):
    for record in doc.get("records") or []:
        if record.get("identifier") == FSD_RECORD and record.get("valid") and \
                record.get("task_supported") is not None:
            return record
    return None


def _krm_provisioned(doc):
    # The KRM state the block proves, a KRM Handler answer's included.
    if isinstance(doc.get("krm_provisioned"), bool):
        return _yes_no(doc["krm_provisioned"])
    record = _discovery_record(doc)
    krm = (record or {}).get("krm") or {}
    if not krm.get("valid"):
        return "unknown"
    return _yes_no(krm.get("provisioned"))


def _status(header):
    status = header.get("status") or {}
    code = status.get("code")
    return ("" if code is None else _hex(code)), (status.get("text") or "")


def zel_status_row(result, host):
    """One row of the fleet status report."""
    row = dict.fromkeys(STATUS_COLUMNS, "")
    row["host"] = host
    doc, reason = zel_document(result)
    if doc is None:
        row["answered"] = "no"
        row["errors"] = reason
        return row
    row["answered"] = "yes"
    row["variable"] = "present" if (doc.get("variable") or {}).get("present") else "absent"
    row["errors"] = _errors(doc)
    header = _header(doc)
    if header:
        task = header.get("task") or {}
        row["task"] = _hex(task.get("number", 0))
        row["performed"] = _yes_no(task.get("performed"))
        row["status_code"], row["status_text"] = _status(header)
        row["features_enabled"] = " ".join(f["name"] for f in header.get("features") or [] if f.get("enabled"))
    row["krm_provisioned"] = _krm_provisioned(doc)
    return row














def zel_columns(report):
    """The columns of a report: "status" or "plan" (a rollout's)."""
    return {"status": STATUS_COLUMNS, "plan": PLAN_COLUMNS}[report]


# The run's time as the report gives it and as it names the report's files.
RUN_TIME = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")




def zel_run_stamp(when):
    """The run's time as it appears in report file names: 20261224T170429Z."""
    if not RUN_TIME.match(str(when)):
        raise ValueError("not a run time like 2026-12-24T17:04:29Z: %r" % (when,))
    return str(when).replace("-", "").replace(":", "")


def zel_abspath(path):
    """`path` made absolute against the directory ansible-playbook was started
    in (not the playbook's): a relative report or log directory names the
    place the operator typed it from."""
    path = str(path)
    return os.path.normpath(path if os.path.isabs(path) else os.path.join(os.getcwd(), path))


def _count(rows, column, value):
    return sum(1 for row in rows if row.get(column) == value)


def _percent(part, whole):
    value = 100.0 * part / whole
    return ("%d" % value) if value == int(value) else ("%.1f" % value)


def _hosts(count):
    return "%d host%s" % (count, "" if count == 1 else "s")


def _max_fail(value):
    return float(str(value).strip().rstrip("%"))






def zel_status_summary(rows, when, advanced):
    """The lines that open a fleet status report. Every host is counted once,
    in the first of: no answer, no variable, errors, pending, performed."""
    answered = [row for row in rows if row.get("answered") == "yes"]
    present = [row for row in answered if row.get("variable") == "present"]
    clean = [row for row in present if not row.get("errors")]
    tasks = {}
    for row in present:
        if row.get("task"):
            tasks[row["task"]] = tasks.get(row["task"], 0) + 1
    return [
        ("when", when),
        ("task", "status read (zelconfig -s%s)" % (" -a" if advanced else "")),
        ("hosts", str(len(rows))),
        ("no answer", str(len(rows) - len(answered))),
        ("no variable", str(len(answered) - len(present))),
        ("errors", str(len(present) - len(clean))),
        ("pending", "%d (a request the firmware has not performed yet)" % _count(clean, "performed", "no")),
        ("performed", str(_count(clean, "performed", "yes"))),
        ("stored tasks", "; ".join("%s on %d" % item for item in sorted(tasks.items())) or "none"),
        ("run", "completed (every host was read)"),
    ]


# A spreadsheet reads a cell that starts with one of these as a formula; cells
# carry texts a host chose (its stderr, its document's texts).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _csv_cell(value):
    text = str(value)
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def zel_csv(rows, columns, summary=()):
    """The report as CSV: the summary as lines starting "# " (one cell each,
    for a spreadsheet to show and a script to skip), then the table."""
    out = io.StringIO()
    lines = csv.writer(out, lineterminator="\n")
    for label, value in summary:
        lines.writerow(["# %s: %s" % (label, value)])
    writer = csv.DictWriter(out, fieldnames=columns, lineterminator="\n", extrasaction="ignore")
    writer.writeheader()
    writer.writerows({c: _csv_cell(row.get(c, "")) for c in columns} for row in rows)
    return out.getvalue()


# Markdown's characters that make markup: each is written escaped.
MD_SPECIAL = "\\`*_[]|"
HTML_ENTITIES = {"&": "&amp;", "<": "&lt;", ">": "&gt;"}


def _md_cell(value):
    text = str(value).replace("\r\n", " ").replace("\r", " ").replace("\n", " ")
    out = []
    for c in text:
        if c in HTML_ENTITIES:
            out.append(HTML_ENTITIES[c])
        elif c in MD_SPECIAL:
            out.append("\\" + c)
        else:
            out.append(c)
    return "".join(out)


def zel_markdown(rows, columns, title="", summary=()):
    """The report as Markdown: a title, the summary as a list, then the table."""
    lines = []
    if title:
        lines += ["# " + title, ""]
    if summary:
        lines += ["- %s: %s" % (label, _md_cell(value)) for label, value in summary] + [""]
    lines += ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(_md_cell(row.get(c, "")) for c in columns) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def zel_results(hosts, hostvars, fact, reached="zel_reached"):
    """Each host's registered `fact`, in host order; a host that was reached
    (its `reached` fact set) but has no result did not answer (unreachable);
    one not reached has none."""
    out = []
    for host in sorted(hosts):
        seen = hostvars[host] if host in hostvars else {}
        result = seen.get(fact)
        if not result and seen.get(reached):
            result = {"unreachable": True, "msg": "host unreachable"}
        out.append((host, result or {}))
    return out


def zel_status_rows(hosts, hostvars, fact="zel_read"):
    """The status report's rows from every host's zel_status result."""
    return [zel_status_row(result, host) for host, result in zel_results(hosts, hostvars, fact)]


PLAN_COLUMNS = ["host", "outcome", "decision", "why", "requested", "rebooted", "performed", "status_code",
                "status_text", "errors"]


def _failed_reboot(reboots):
    """Why the host's reboot failed ("" when it did not fail or did not run):
    the reboot steps' results, a skipped one among them."""
    for result in reboots or ():
        if isinstance(result, dict) and result.get("failed"):
            return "reboot failed: " + (_reason(result) or "exit status %s" % result.get("rc"))
    return ""


def zel_plan_row(host, request, after, reboots=()):
    """One row of a rollout run of the collection's playbook from the host's
    zel_request result, its reboot steps' results and, after its reboot, its
    zel_status result."""
    row = dict.fromkeys(PLAN_COLUMNS, "")
    row["host"] = host
    if not request:
        row["outcome"] = "not reached"
        return row
    if request.get("skipped"):
        row["outcome"] = "not reached"
        return row
    if request.get("unreachable"):
        row["outcome"] = "no answer"
        row["errors"] = "no answer: unreachable: " + _clean(_first_line(request.get("msg")))
        return row
    row["decision"] = _clean(request.get("decision") or "")
    row["why"] = _clean(request.get("why") or "")
    row["requested"] = _yes_no(request.get("written"))
    # zel_request says why whenever it fails, and only then (the playbook
    # keeps such a host in the play until its report is written).
    if request.get("failed") or request.get("msg"):
        row["outcome"] = "failed"
        row["errors"] = _reason(request)
        return row
    if row["decision"] == "converged":
        row["outcome"] = "converged"
        return row
    failed_reboot = _failed_reboot(reboots)
    if failed_reboot:
        row["outcome"], row["rebooted"], row["errors"] = "failed", "failed", failed_reboot
        return row
    if not after or after.get("skipped"):
        row["outcome"] = "planned" if request.get("changed") and not request.get("written") else "pending"
        return row
    doc, reason = zel_document(after)
    row["rebooted"] = "yes"
    if doc is None:
        row["outcome"] = "failed"
        row["errors"] = "after reboot: " + reason
        return row
    header = _header(doc)
    task = header.get("task") or {}
    row["performed"] = _yes_no(task.get("performed"))
    row["status_code"], row["status_text"] = _status(header)
    if not task.get("performed"):
        row["outcome"], row["errors"] = "failed", "not performed after reboot"
    elif doc.get("task_failed") is not False:
        row["outcome"], row["errors"] = "failed", _errors(doc) or "the task failed: Status %s" % row["status_code"]
    else:
        row["outcome"] = "done"
    return row


def zel_batch_failed(batch, hostvars):
    """How many hosts of the batch failed: their row says failed or no
    answer, or they have no row (a step failed before it was kept)."""
    rows = [(hostvars[host] if host in hostvars else {}).get("zel_row") for host in batch]
    return sum(1 for row in rows if not row or row.get("outcome") in ("failed", "no answer"))


def zel_plan_rows(hosts, hostvars):
    """The rollout report's rows: each host's zel_request result, its reboot
    steps' results, and its zel_status result after the reboot."""
    rows = []
    for host, request in zel_results(hosts, hostvars, "zel_req"):
        seen = hostvars[host] if host in hostvars else {}
        rows.append(zel_plan_row(host, request, seen.get("zel_read_back"),
                                 [seen.get("zel_reboot"), seen.get("zel_reset")]))
    return rows


def zel_plan_summary(rows, when, request, plan, max_fail):
    """The lines that open the collection's rollout report."""
    counted = {}
    for row in rows:
        counted[row["outcome"]] = counted.get(row["outcome"], 0) + 1
    failed = counted.get("failed", 0) + counted.get("no answer", 0)
    return [
        ("when", when),
        ("mode", "plan (--check): nothing was written, nobody rebooted" if plan else "rollout"),
        ("task", " ".join(request["words"])),
        ("hosts", str(len(rows))),
    ] + [(name, str(counted.get(name, 0))) for name in
         ("converged", "planned", "pending", "done", "failed", "no answer", "not reached")] + [
        ("failed share", "%s%% of %s (%s%% allowed)" % (_percent(failed, len(rows)) if rows else "0", _hosts(len(rows)),
                                                       _percent(_max_fail(max_fail), 100))),
        ("run", ("stopped after a batch in which more than %s%% of the hosts failed; %s not reached" % (
            _percent(_max_fail(max_fail), 100), _hosts(counted["not reached"])))
         if counted.get("not reached") else "completed (every batch ran)"),
    ]


def zel_request_words(task, info="", data=""):
    """The request checked before any host is touched: its -t/-p/-e words
    and numbers; an error names what is wrong."""
    from ansible.errors import AnsibleFilterError
    try:
        from ansible_collections.zelshellcommands.platform.plugins.module_utils.zel_state import validate
        return validate(task, info or None, data or None)
    except ValueError as e:
        raise AnsibleFilterError(str(e))


class FilterModule(object):
    def filters(self):
        return {
            "zel_status_row": zel_status_row,
            "zel_columns": zel_columns,
            "zel_run_stamp": zel_run_stamp,
            "zel_abspath": zel_abspath,
            "zel_status_summary": zel_status_summary,
            "zel_csv": zel_csv,
            "zel_markdown": zel_markdown,
            "zel_results": zel_results,
            "zel_status_rows": zel_status_rows,
            "zel_plan_row": zel_plan_row,
            "zel_plan_rows": zel_plan_rows,
            "zel_batch_failed": zel_batch_failed,
            "zel_plan_summary": zel_plan_summary,
            "zel_request_words": zel_request_words,
        }
