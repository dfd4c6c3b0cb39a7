# Filters shared by the fleet playbooks: they turn what `zelconfig ... --json`
# printed on a host (the registered result of the command task) into the
# decisions and report rows of the playbooks, and render the reports. Plain
# Python standard library; nothing here reads console text, only the JSON
# document's fields.

import csv
import io
import json

FSD_TASK = 0x01
FSD_RECORD = 0x02

STATUS_COLUMNS = ["host", "answered", "variable", "task", "performed", "status_code", "status_text",
                  "features_enabled", "krm_provisioned", "errors"]
ROLLOUT_COLUMNS = ["host", "outcome", "requested", "skipped", "performed", "status_code", "status_text",
                   "initiation", "completion", "errors"]


def _hex(value):
    return "0x%02X" % value


def _yes_no(flag):
    return "yes" if flag else "no"


def _first_line(text):
    lines = (text or "").strip().splitlines()
    return lines[0].strip() if lines else ""


def zel_document(result):
    """The JSON document of a zelconfig run, or None with the reason it is missing.

    A document is an answer whatever zelconfig's exit status: an absent
    variable (exit status 3) or a request line ZelConfig refused (2) is still
    one document with the error in it.
    """
    if not isinstance(result, dict) or not result:
        return None, "no answer: not run"
    if result.get("unreachable"):
        return None, "no answer: unreachable: " + _first_line(result.get("msg"))
    try:
        doc = json.loads(result.get("stdout") or "")
    except ValueError:
        doc = None
    # Version 2 only added members and dropped the lines' indentation, which
    # _errors strips anyway.
    if isinstance(doc, dict) and doc.get("schema_version") in (1, 2):
        return doc, ""
    if isinstance(doc, dict):
        return None, "no answer: unknown schema_version %s" % doc.get("schema_version")
    detail = _first_line(result.get("stderr")) or _first_line(result.get("msg"))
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


def zel_task_number(task):
    """The task as typed after -t (hexadecimal, "19") as a number."""
    return int(str(task), 16)


def zel_rollout_skip(result, task):
    """Why the request must not be written to this host; "" when it may be.

    The host's last Feature Support Discovery answer decides: it must be a
    performed, successful task 0x01 block that lists the task. Task 0x01
    itself may be requested without one, since that is how a host gets it.
    """
    doc, reason = zel_document(result)
    if doc is None:
        return reason
    number = zel_task_number(task)
    if not (doc.get("variable") or {}).get("present"):
        return "no variable"
    if doc.get("result") != "success":
        return "status not valid: " + (_errors(doc) or "no error text")
    header = _header(doc)
    answered = header.get("task") or {}
    if not answered.get("performed"):
        return "request for task %s still pending" % _hex(answered.get("number", 0))
    code, text = _status(header)
    if answered.get("number") == FSD_TASK and code != "0x00":
        return "Feature Support Discovery failed: Status %s %s" % (code, text)
    record = _discovery_record(doc) if answered.get("number") == FSD_TASK else None
    if record is None:
        if number == FSD_TASK:
            return ""
        return "no Feature Support Discovery answer (last answer: task %s, Status %s)" % (
            _hex(answered.get("number", 0)), code)
    if number not in record["task_supported"]:
        return "task %s not supported" % _hex(number)
    return ""


def zel_request_outcome(result):
    """Whether `zelconfig -t ... -n --json` wrote the request: (written, why not)."""
    doc, reason = zel_document(result)
    if doc is None:
        return {"written": False, "error": "request not written: " + reason}
    if doc.get("written") is True:
        return {"written": True, "error": ""}
    return {"written": False, "error": "request not written: " + (_errors(doc) or "no error text")}


def zel_rollout_verify(result, task):
    """What the host's firmware made of the request, read back after the reboot."""
    out = {"ok": False, "performed": "", "status_code": "", "status_text": "", "initiation": "",
           "completion": "", "errors": ""}
    doc, reason = zel_document(result)
    if doc is None:
        out["errors"] = "after reboot: " + reason
        return out
    number = zel_task_number(task)
    header = _header(doc)
    answered = header.get("task") or {}
    problems = [e.strip() for e in doc.get("errors") or []]
    if header and answered.get("number") == number:
        out["performed"] = _yes_no(answered.get("performed"))
        out["status_code"], out["status_text"] = _status(header)
        for record in doc.get("records") or []:
            if record.get("initiation") or record.get("completion"):
                out["initiation"] = (record.get("initiation") or {}).get("text") or ""
                out["completion"] = (record.get("completion") or {}).get("text") or ""
                break
        if not answered.get("performed"):
            problems.insert(0, "task %s not performed after reboot" % _hex(number))
        elif out["status_code"] != "0x00":
            problems.insert(0, "task %s failed: Status %s" % (_hex(number), out["status_code"]))
    else:
        found = _hex(answered["number"]) if "number" in answered else "none"
        problems.insert(0, "after reboot the variable holds task %s, not %s" % (found, _hex(number)))
    out["ok"] = not problems and doc.get("result") == "success"
    out["errors"] = "; ".join(problems)
    return out


def zel_rollout_row(host, skip, request, verify):
    """One row of the rollout report from the facts a host gathered."""
    row = dict.fromkeys(ROLLOUT_COLUMNS, "")
    row["host"] = host
    row["requested"] = _yes_no(request and request.get("written"))
    if skip:
        row["outcome"] = "no answer" if skip.startswith("no answer") else "skipped"
        row["skipped"] = skip
        return row
    if not request or not request.get("written"):
        row["outcome"] = "failed"
        row["errors"] = (request or {}).get("error", "request not written")
        return row
    for key in ("performed", "status_code", "status_text", "initiation", "completion", "errors"):
        row[key] = verify.get(key, "")
    row["outcome"] = "done" if verify.get("ok") else "failed"
    return row


def zel_report_rows(hosts, hostvars, fact, columns, missing):
    """The rows kept in each host's fact, in host order; hosts without one get
    a row that says `missing` in its second column."""
    rows = []
    for host in sorted(hosts):
        row = hostvars[host].get(fact) if host in hostvars else None
        if not row:
            row = dict.fromkeys(columns, "")
            row["host"] = host
            row[columns[1]] = missing
        rows.append(row)
    return rows


def zel_columns(report):
    """The columns of a report: "status" or "rollout"."""
    return {"status": STATUS_COLUMNS, "rollout": ROLLOUT_COLUMNS}[report]


# A spreadsheet reads a cell that starts with one of these as a formula; cells
# carry texts a host chose (its stderr, its document's texts).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _csv_cell(value):
    text = str(value)
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def zel_csv(rows, columns):
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=columns, lineterminator="\n", extrasaction="ignore")
    writer.writeheader()
    writer.writerows({c: _csv_cell(row.get(c, "")) for c in columns} for row in rows)
    return out.getvalue()


def zel_markdown(rows, columns):
    def cell(value):
        text = str(value).replace("\\", "\\\\").replace("|", "\\|")
        return text.replace("\r\n", " ").replace("\r", " ").replace("\n", " ")
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(cell(row.get(c, "")) for c in columns) + " |" for row in rows]
    return "\n".join(lines) + "\n"


class FilterModule(object):
    def filters(self):
        return {
            "zel_status_row": zel_status_row,
            "zel_rollout_skip": zel_rollout_skip,
            "zel_request_outcome": zel_request_outcome,
            "zel_rollout_verify": zel_rollout_verify,
            "zel_rollout_row": zel_rollout_row,
            "zel_report_rows": zel_report_rows,
            "zel_columns": zel_columns,
            "zel_csv": zel_csv,
            "zel_markdown": zel_markdown,
        }

