# The test's record of a play: one JSON line per task result and one for
# the recap, into the file that UARTMODE_VM_RESULTS names, for the checks
# to read instead of the screen's text.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: results_log
type: notification
short_description: Each result and the recap as JSON lines
description:
  - Appends one JSON object per task result, and one for the recap, to
    the file named by the environment variable UARTMODE_VM_RESULTS.
requirements:
  - enabled through ANSIBLE_CALLBACKS_ENABLED
"""

import json
import os

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "results_log"
    CALLBACK_NEEDS_ENABLED = True

    def _write(self, entry):
        with open(os.environ["UARTMODE_VM_RESULTS"], "a") as f:
            f.write(json.dumps(entry) + "\n")

    @staticmethod
    def _text(warning):
        """A warning's text: a string, or (Ansible 2.19) a summary whose
        event holds it."""
        if isinstance(warning, str):
            return warning
        if isinstance(warning, dict):
            return (warning.get("event") or warning).get("msg", "")
        event = getattr(warning, "event", warning)
        return str(getattr(event, "msg", warning))

    def _result(self, result, status):
        got = result._result
        if status == "ok" and got.get("changed"):
            status = "changed"
        self._write({"host": result._host.get_name(),
                     "task": result._task.get_name(), "status": status,
                     "msg": None if got.get("msg") is None
                     else str(got.get("msg")),
                     "warnings": [self._text(w)
                                  for w in got.get("warnings", [])]})

    def v2_runner_on_ok(self, result):
        self._result(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._result(result, "fatal")

    def v2_runner_on_skipped(self, result):
        self._result(result, "skipping")

    def v2_runner_on_unreachable(self, result):
        self._result(result, "unreachable")

    def v2_playbook_on_stats(self, stats):
        self._write({"recap": {host: stats.summarize(host)
                               for host in sorted(stats.processed)}})
