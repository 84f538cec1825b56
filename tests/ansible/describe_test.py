#!/usr/bin/env python3
"""The Ansible module's copy of device-setup's rows agrees with the program.

    describe_test.py BUILD_BIN_DIR SOURCE_DIR

device_setup checks every value before it runs device-setup, so that a
task fails naming its entry; its columns, mode words and address rules
are a copy of what device-setup --describe --json prints.  This holds the
copy to the rows (names, checks, error words) and the module's verdict on
each value of a table to the program's own (a query with an option for
scripts: status 2 for a refused value, 3 for one sent and not answered).
Runs inside a private network namespace (scripts/netns-run): the accepted
values are sent there, to nobody.
"""

import importlib.util
import json
import os
import subprocess
import sys
import unittest

BIN = SOURCE = None
MODULE_PATH = ('ansible/collections/ansible_collections/qd/device_setup/'
               'plugins/modules/device_setup.py')


def load_module():
    spec = importlib.util.spec_from_file_location(
        'device_setup', os.path.join(SOURCE, MODULE_PATH))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def describe():
    out = subprocess.run([os.path.join(BIN, 'device-setup'), '--describe', '--json'],
                         check=True, capture_output=True, text=True).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    return ([line for line in lines if 'key' in line],
            [line for line in lines if 'status' in line])


def program_takes(option, value):
    """Whether device-setup sends value as option's (for scripts)."""
    r = subprocess.run([os.path.join(BIN, 'device-setup'), '--mac', '02:00:00:42:00:01',
                        '--json', '--timeout', '0.05', '--login', 'super', '--pw', 'x',
                        '--' + option, value],
                       capture_output=True, text=True)
    assert r.returncode in (2, 3), (option, value, r.returncode, r.stdout, r.stderr)
    return r.returncode == 3


class DescribeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module = load_module()
        cls.params, cls.statuses = describe()

    def test_columns_are_the_rows(self):
        columns = [column for _, column in self.module.COLUMNS]
        self.assertEqual(columns, [p['column'] for p in self.params])

    def test_mode_words_are_the_rows(self):
        mode = [p for p in self.params if p['check'] == 'mode']
        self.assertEqual(len(mode), 1)
        self.assertEqual(list(self.module.MODES), mode[0]['words'])

    def test_refusal_words_are_statuses(self):
        words = {s['error'] for s in self.statuses if s['error']}
        for word in self.module.REFUSALS:
            self.assertIn(word, words)

    def test_module_and_program_agree_on_each_value(self):
        check_of = {p['column']: p['check'] for p in self.params}
        option_of = dict((column, option) for option, column in self.module.COLUMNS)
        values = {
            'address': ['10.1.0.9', '0.0.0.0', '255.255.255.255', ' 1.2.3.4',
                        '1.2.3.4 ', '+1.2.3.4', '010.001.000.009', '10.1',
                        '10.1.0.256', '0x0a.1.0.9', '1.2.3.4\n', '1.2.3.4.5'],
            'netmask': ['255.255.255.0', '0.0.0.0', '255.255.255.255',
                        '255.0.255.0', '255.255.255.1', ' 255.255.255.0',
                        'ff.ff.ff.0'],
            'mode': ['none', 'dhcp', 'bootp', 'DHCP', 'static', 'none\n'],
        }
        for column, check in check_of.items():
            for value in values.get(check, []):
                with self.subTest(column=column, value=value):
                    try:
                        self.module.make_row({'target': '02:00:00:42:00:01',
                                              option_of[column]: value})
                        module_takes = True
                    except self.module.EntryError:
                        module_takes = False
                    self.assertEqual(module_takes, program_takes(column, value))


def main():
    global BIN, SOURCE
    BIN, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == '__main__':
    main()
