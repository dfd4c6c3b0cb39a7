# -*- coding: utf-8 -*-
# Copyright (c) ZelShellCommands developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options both modules take to find and run zelconfig.
    DOCUMENTATION = r"""
options:
  zelconfig:
    description: The zelconfig program (on the PATH, or a path).
    type: str
    default: zelconfig
  efivars:
    description: Another efivarfs directory than C(/sys/firmware/efi/efivars).
    type: path
  log_dir:
    description: Where zelconfig leaves its log files (made when missing).
    type: path
    default: /var/log/zelconfig/ansible
"""
