#!/usr/bin/env python3
"""device-sim's manual page against the program: every option that
`device-sim --help` names has its entry in the page's OPTIONS and its
place in the SYNOPSIS, and so does every option of tools/device-sim.md's
table.  Run inside a network namespace of its own (scripts/netns-run).

    sim_manual_test.py SOURCE_DIR BIN_DIR
"""
import os
import re
import subprocess
import sys
import unittest

SOURCE = BIN = None


def roff(option):
    """An option as a manual page writes it: every '-' escaped."""
    return option.replace('-', '\\-')


def sections(page):
    """The page's sections by name (.SH NAME), each as its text."""
    found = {}
    name = None
    for line in page.splitlines():
        if line.startswith('.SH '):
            name = line[4:].strip().strip('"')
            found[name] = ''
        elif name:
            found[name] += line + '\n'
    return found


class SimManual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, 'tools', 'device-sim.1')) as f:
            cls.page = sections(f.read())
        run = subprocess.run([os.path.join(BIN, 'device-sim'), '--help'],
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        cls.help_options = set(re.findall(r'--[a-z][a-z-]*[a-z]', run.stdout))
        with open(os.path.join(SOURCE, 'tools', 'device-sim.md')) as f:
            cls.md_options = set(re.findall(r'^\| `(--[a-z][a-z-]*[a-z])', f.read(),
                                            re.MULTILINE))

    def test_the_sources_name_options(self):
        # The patterns still find what they are meant for.
        self.assertIn('--count', self.help_options)
        self.assertIn('--count', self.md_options)

    def test_every_option_has_an_entry_and_is_in_the_synopsis(self):
        options = sorted(self.help_options | self.md_options | {'--help'})
        for option in options:
            with self.subTest(option=option):
                entry = re.compile(r'^\.TP\n\.BI? %s(\n| )' % re.escape(roff(option)),
                                   re.MULTILINE)
                self.assertRegex(self.page['OPTIONS'], entry)
                if option != '--help':
                    self.assertRegex(self.page['SYNOPSIS'],
                                     re.compile(r'^\.RB \[ %s( |$)' % re.escape(roff(option)),
                                                re.MULTILINE))

    def test_no_entry_for_an_option_the_program_lacks(self):
        entries = re.findall(r'^\.TP\n\.BI? (\\-\\-[a-z\\-]*[a-z])', self.page['OPTIONS'],
                             re.MULTILINE)
        self.assertTrue(entries)
        for entry in entries:
            self.assertIn(entry.replace('\\-', '-'), self.help_options | {'--help'})


if __name__ == '__main__':
    SOURCE, BIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
