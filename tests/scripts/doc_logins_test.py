#!/usr/bin/env python3
"""The examples a user copies name the login that devices have.

The device information window says the super user login is always the
same word (app/gui/gui_windows.cpp, `info_text`).  Every example login in the
documentation, the manual pages, the demo and package scripts, the
benchmarks and the Ansible collection must be that word: a `--login NAME`
(also roff's `\\-\\-login`), a YAML `login: NAME` and a JSON
`"login":"NAME"`.  Placeholders (`NAME`, `$LOGIN`, `{{ ... }}`) are not
examples and are skipped, and so is prose ("--login and --pw").

    doc_logins_test.py SOURCE_DIR
"""

import glob
import os
import re
import sys
import unittest

SOURCE = None
PROSE = {'and', 'or'}
EXAMPLE = re.compile(r'(?:(?:\\-\\-|--)login[ =]|\blogin: |"login": ?")'
                     r'([a-z][a-z0-9_-]*)')


def files():
    patterns = ['README.md', 'device-setup.1', 'docs/*.md', 'tools/device-sim.md',
                'tools/device-sim.1', 'scripts/*.sh', 'bench/*.sh', 'bench/*.py',
                'ansible/collections/ansible_collections/qd/device_setup/README.md',
                'ansible/collections/ansible_collections/qd/device_setup/plugins/modules/*.py']
    for pattern in patterns:
        found = sorted(glob.glob(os.path.join(SOURCE, pattern)))
        if not found:
            raise AssertionError('nothing matches ' + pattern)
        yield from found


class DocLogins(unittest.TestCase):
    maxDiff = None

    def test_examples_use_the_login_the_info_window_documents(self):
        with open(os.path.join(SOURCE, 'app', 'gui', 'gui_windows.cpp')) as f:
            documented = re.search(r'login is always \\"(\w+)\\"', f.read())
        self.assertIsNotNone(documented, 'the information window names no login')
        login = documented.group(1)
        examples = 0
        wrong = []
        for path in files():
            with open(path) as f:
                for number, line in enumerate(f, start=1):
                    for match in EXAMPLE.finditer(line):
                        if match.group(1) in PROSE:
                            continue
                        examples += 1
                        if match.group(1) != login:
                            wrong.append('%s:%d: %s' % (os.path.relpath(path, SOURCE),
                                                        number, line.strip()))
        self.assertEqual(wrong, [], 'examples with another login than "%s"' % login)
        # The pattern still finds the examples it is meant for.
        self.assertGreater(examples, 10)


if __name__ == '__main__':
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
