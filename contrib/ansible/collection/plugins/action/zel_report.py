# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Writes a fleet report on the controller, in the worker that runs the task:
no module is sent anywhere, so a report costs one task whatever its size.
The report is the play's (the plan in check mode too), so it is written in
check mode as well."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re

from ansible.module_utils.common.text.converters import to_bytes, to_native
from ansible.plugins.action import ActionBase
from ansible_collections.zelshellcommands.platform.plugins.filter.zel_fleet import zel_csv, zel_markdown

# A report's name: one file name, no directory part.
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


def write_new(directory, name, text):
    """`text` as directory/name: written whole to a new file beside it, then
    renamed over the old one (a link planted there is replaced, never
    followed)."""
    path = os.path.join(directory, name)
    temporary = os.path.join(directory, ".%s.%d.tmp" % (name, os.getpid()))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(temporary, flags, 0o644)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(to_bytes(text, errors="surrogate_or_strict"))
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o644)
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return path


def link_new(directory, name, target):
    """directory/name made a link to `target` (a name in the same
    directory): made beside it, then renamed over whatever was there."""
    temporary = os.path.join(directory, ".%s.%d.tmp" % (name, os.getpid()))
    os.symlink(target, temporary)
    try:
        os.rename(temporary, os.path.join(directory, name))
    except BaseException:
        os.unlink(temporary)
        raise


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("dir", "name", "latest", "title", "columns", "rows", "summary"))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = self._task.args
        directory, name = args.get("dir"), args.get("name")
        if not isinstance(directory, str) or not os.path.isabs(directory):
            return dict(result, failed=True, msg="dir must be an absolute directory, not %r" % (directory,))
        latest = args.get("latest")
        for value in [name] + ([latest] if latest is not None else []):
            if not isinstance(value, str) or not NAME.match(value):
                return dict(result, failed=True, msg="name and latest are file names without a directory, not %r"
                            % (value,))
        columns = list(args.get("columns") or [])
        rows = list(args.get("rows") or [])
        summary = [tuple(pair) for pair in args.get("summary") or []]
        try:
            if not os.path.isdir(directory):
                os.makedirs(directory, 0o755)
            paths = [write_new(directory, name + ".csv", zel_csv(rows, columns, summary)),
                     write_new(directory, name + ".md", zel_markdown(rows, columns, args.get("title") or "",
                                                                     summary))]
            if latest is not None:
                for ext in ("csv", "md"):
                    link_new(directory, "%s-latest.%s" % (latest, ext), "%s.%s" % (name, ext))
        except (OSError, ValueError) as e:
            return dict(result, failed=True, msg="report not written: %s" % to_native(e))
        return dict(result, changed=True, paths=paths, msg="report %s" % paths[1])
