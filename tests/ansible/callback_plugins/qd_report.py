# A stdout callback for the tests: the whole run as one JSON document at
# the end (each task's result per host, and the play recap's figures), so
# the test reads results instead of scraping the screen.  Each task also
# gets the seconds from its start to its last host's result.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
    name: qd_report
    type: stdout
    short_description: the run as one JSON document
    description: Task results per host and the recap, printed at the end.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'stdout'
    CALLBACK_NAME = 'qd_report'

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.tasks = []

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.tasks.append({'task': {'name': task.get_name()}, 'hosts': {},
                           'started': time.monotonic()})

    def _record(self, result, **extra):
        data = dict(result._result)
        data.update(extra)
        self.tasks[-1]['hosts'][result._host.get_name()] = data
        self.tasks[-1]['seconds'] = time.monotonic() - self.tasks[-1]['started']

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_playbook_on_stats(self, stats):
        recap = {host: stats.summarize(host)
                 for host in sorted(stats.processed.keys())}
        self._display.display(json.dumps(
            {'plays': [{'tasks': self.tasks}], 'stats': recap},
            default=str))
