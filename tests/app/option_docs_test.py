#!/usr/bin/env python3
"""Every option of --help is in the manual page and the bash completion.

    option_docs_test.py BUILD_BIN_DIR SOURCE_DIR

--help is made from the option table, so it lists what the program takes.
The manual page must describe each one with its argument as --help names
it (an entry .BI \\-\\-name " ARG" or .B \\-\\-name), and the completion
must offer each one and, after an option that takes an argument, offer no
options in its place.  Runs inside a private network namespace
(scripts/netns-run): device-setup opens its socket before it reads its
options.
"""

import os
import re
import subprocess
import sys
import unittest

BIN = SOURCE = None


def help_options(text):
    """{name: argument or None} of the option lines of --help."""
    found = {}
    for line in text.splitlines():
        m = re.match(r'  --([a-z][a-z0-9-]*)(?: ([A-Z]+))? +\S', line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def manual_entries(text):
    """{name: argument or None} of the entries (.TP) of the manual page."""
    found = {}
    lines = text.splitlines()
    for tag, entry in zip(lines, lines[1:]):
        if tag != '.TP':
            continue
        if not re.match(r'\.BI? \\-\\-', entry):
            continue
        # one entry may name several options: \-\-batch " FILE" "\fR, ...
        for m in re.finditer(r'\\-\\-((?:[a-z0-9]|\\-)+)(?: "? ?([A-Z]+))?',
                             entry):
            found[m.group(1).replace('\\-', '-')] = m.group(2)
    return found


class OptionDocs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = os.path.join(BIN, 'device-setup')
        run = subprocess.run([program, '--help'], capture_output=True,
                             text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        cls.program = program
        cls.options = help_options(run.stdout)
        # every option the program's table has, with and without argument
        assert {'mac', 'gateway', 'scan', 'batch', 'watch', 'with-settings',
                'assign-range', 'format'} <= set(cls.options), run.stdout

    def test_the_manual_page_describes_every_option_with_its_argument(self):
        with open(os.path.join(SOURCE, 'device-setup.1'), encoding='utf-8') as f:
            entries = manual_entries(f.read())
        for name, argument in self.options.items():
            with self.subTest(option=name):
                self.assertIn(name, entries)
                self.assertEqual(entries[name], argument)

    def complete(self, *words):
        """The completion's words for the command line words (the last
        one being completed)."""
        script = os.path.join(SOURCE, 'data', 'device-setup.bash-completion')
        quoted = ' '.join("'%s'" % w for w in (self.program,) + words)
        shell = ('source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _device_setup;'
                 ' printf "%%s\\n" "${COMPREPLY[@]}"'
                 % (script, quoted, len(words)))
        run = subprocess.run(['bash', '-c', shell], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return set(w for w in run.stdout.splitlines() if w)

    def test_the_completion_offers_every_option(self):
        offered = self.complete('--')
        self.assertEqual(offered, set('--' + n for n in self.options))

    def test_the_words_an_option_takes_are_offered(self):
        for words, wanted in ((('--ipacp', ''), {'none', 'dhcp', 'bootp'}),
                              (('--format', ''), {'text', 'csv', 'json'}),
                              (('--format', 'c'), {'csv'})):
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), wanted)

    def test_after_an_option_with_an_argument_no_option_is_offered(self):
        for name, argument in self.options.items():
            with self.subTest(option=name):
                offered = self.complete('--' + name, '--')
                if argument:
                    self.assertEqual([w for w in offered if w.startswith('--')],
                                     [])
                else:
                    self.assertIn('--mac', offered)


if __name__ == '__main__':
    BIN, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
