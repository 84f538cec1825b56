#!/usr/bin/env python3
"""The command line in five languages: what people read is translated,
what scripts read is the same byte for byte in every language.

Each language runs as its users run it (LANG=de_DE.UTF-8 ...), with the
locales compiled into the build (LOCPATH, tests/po/make_locales.sh), so
nothing depends on which locales the machine has generated.  Runs inside
a network namespace of its own (scripts/netns-run): device-sim answers on
loopback.

    lang_test.py BIN_DIR LOCALE_DIR
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

BIN = sys.argv[1]
LOCALES = sys.argv[2]

DEVICE = '02:00:00:42:4c:01'     # device-sim plays it
SILENT = '02:00:00:42:4c:02'     # nobody plays it
GROUP = '01:00:5e:00:00:01'

# The user's environment: LANG as users set it, or gettext's LANGUAGE
# beside the C.UTF-8 locale (which glibc honours; under plain "C" it
# ignores LANGUAGE, as the English case below shows).
ENVIRONMENTS = {
    'C': {'LANG': 'C'},
    'C+LANGUAGE': {'LANG': 'C', 'LANGUAGE': 'de'},
    'de': {'LANG': 'de_DE.UTF-8'},
    'fr': {'LANG': 'fr_FR.UTF-8'},
    'es': {'LANG': 'es_ES.UTF-8'},
    'ja': {'LANG': 'ja_JP.UTF-8'},
    'zh_CN': {'LANG': 'zh_CN.UTF-8'},
    'de via LANGUAGE': {'LANG': 'C.UTF-8', 'LANGUAGE': 'de'},
    'LC_MESSAGES over LANG': {'LANG': 'de_DE.UTF-8',
                              'LC_MESSAGES': 'fr_FR.UTF-8'},
}

# What people read, as each language says it.  Written out here, not
# taken from the catalogs: a catalog that is not built, not installed or
# not bound shows as English.
PEOPLE = {
    'no target': {
        'C': 'No target specified.\n',
        'C+LANGUAGE': 'No target specified.\n',
        'de': 'Kein Ziel angegeben.\n',
        'fr': 'Aucune cible indiquée.\n',
        'es': 'No se indicó ningún destino.\n',
        'ja': '対象が指定されていません。\n',
        'zh_CN': '未指定目标。\n',
        'de via LANGUAGE': 'Kein Ziel angegeben.\n',
        'LC_MESSAGES over LANG': 'Aucune cible indiquée.\n',
    },
    'configured': {
        'C': 'Device configured successfully.\n',
        'de': 'Gerät erfolgreich eingerichtet.\n',
        'fr': 'Appareil configuré avec succès.\n',
        'es': 'Dispositivo configurado correctamente.\n',
        'ja': 'デバイスの設定に成功しました。\n',
        'zh_CN': '设备配置成功。\n',
    },
    # --diagnose's report: whole sentences with their values in place
    'diagnose': {
        'C': '[ok] port 25832: held by this program\n',
        'de': '[ok] Port 25832: von diesem Programm belegt\n',
        'fr': '[ok] port 25832 : tenu par ce programme\n',
        'es': '[ok] puerto 25832: ocupado por este programa\n',
        'ja': '[ok] ポート 25832: このプログラムが使用中\n',
        'zh_CN': '[ok] 端口 25832：由本程序占用\n',
    },
    # a usage message built with its values (JSON keeps the English)
    'decimal comma': {
        'C': 'Invalid value "1,5" for --timeout (write a dot: 1.5).\n',
        'de': 'Ungültiger Wert „1,5“ für --timeout (mit Punkt schreiben: 1.5).\n',
        'fr': 'Valeur « 1,5 » non valide pour --timeout (écrire un point : 1.5).\n',
        'es': 'Valor «1,5» no válido para --timeout (escriba un punto: 1.5).\n',
        'ja': '--timeout の値「1,5」は無効です（ドットで書いてください: 1.5）。\n',
        'zh_CN': '--timeout 的值“1,5”无效（请写小数点：1.5）。\n',
    },
    'help': {
        'C': 'Usage: device-setup [OPTION]...\n',
        'de': 'Aufruf: device-setup [OPTION]...\n',
        'fr': 'Usage : device-setup [OPTION]...\n',
        'es': 'Uso: device-setup [OPCIÓN]...\n',
        'ja': '使い方: device-setup [オプション]...\n',
        'zh_CN': '用法：device-setup [选项]...\n',
    },
}

# Runs whose standard output and exit status scripts read.
SCRIPT_RUNS = [
    ('the scan', ['--scan']),
    ('the scan as JSON', ['--scan', '--json']),
    ('a query: the four lines', ['--mac', DEVICE, '--login', 'super',
                                 '--pw', 'tovu']),
    ('a query as JSON', ['--mac', DEVICE, '--login', 'super', '--pw', 'tovu',
                         '--json']),
    ('a wrong password: the error word',
     ['--mac', DEVICE, '--login', 'super', '--pw', 'wrong', '--json']),
    ('a group address: a usage error with its message',
     ['--mac', GROUP, '--login', 'super', '--json']),
    ('no answer within --timeout 1.5',
     ['--mac', SILENT, '--login', 'super', '--pw', 'tovu', '--timeout', '1.5',
      '--json']),
    ('a bad option value', ['--mac', DEVICE, '--timeout', 'soon', '--json']),
    ('a decimal comma', ['--mac', DEVICE, '--timeout', '1,5', '--json']),
    ('--diagnose as JSON', ['--diagnose', '--json']),
    ('a verified setup', ['--mac', DEVICE, '--login', 'super', '--pw', 'tovu',
                          '--ip', '10.1.0.1', '--verify', '--json']),
    # two rows: one set, one whose device never answers
    ('a batch as JSON', ['--batch', '{rows}', '--json', '--timeout', '1.5']),
    ('a batch file with a mistake', ['--batch', '{bad_rows}', '--json']),
]


def environment(name):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith('LC_') and k not in ('LANG', 'LANGUAGE')}
    env['LOCPATH'] = LOCALES
    env.update(ENVIRONMENTS[name])
    return env


class Languages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='qd-lang-')
        cls.files = {'rows': os.path.join(cls.dir, 'rows.csv'),
                     'bad_rows': os.path.join(cls.dir, 'bad.csv')}
        with open(cls.files['rows'], 'w') as f:
            f.write('mac,login,pw,ip\n%s,super,tovu,10.1.0.1\n'
                    '%s,super,tovu,10.1.0.2\n' % (DEVICE, SILENT))
        with open(cls.files['bad_rows'], 'w') as f:
            f.write('mac,login,pw,ip\n%s,super,tovu,10.1.0.300\n' % DEVICE)
        ready = os.path.join(cls.dir, 'ready')
        cls.sim = subprocess.Popen(
            [os.path.join(BIN, 'device-sim'), '--ready', ready,
             '--device', 'mac=%s,bn=Kestrel,supw=tovu,ip=10.1.0.1' % DEVICE],
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or cls.sim.poll() is not None:
                raise AssertionError('device-sim did not start')
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait()

    def tool(self, args, env_name):
        args = [a.format(**self.files) for a in args]
        return subprocess.run([os.path.join(BIN, 'device-setup')] + args,
                              env=environment(env_name), capture_output=True,
                              timeout=60)

    def test_the_locales_are_there(self):
        # Without them every LANG case below would fall back to English
        # and the translations would seem missing.
        for name in ('de_DE', 'fr_FR', 'es_ES', 'ja_JP', 'zh_CN'):
            self.assertTrue(os.path.isfile(os.path.join(
                LOCALES, name + '.UTF-8', 'LC_MESSAGES', 'SYS_LC_MESSAGES')),
                name)

    def test_messages_for_people_come_in_the_users_language(self):
        runs = {
            'no target': (['--login', 'x'], 'stderr', 0),
            'configured': (['--mac', DEVICE, '--login', 'super', '--pw',
                            'tovu', '--ip', '10.1.0.1'], 'stderr', 0),
            'diagnose': (['--diagnose'], 'a line', 0),
            'decimal comma': (['--mac', DEVICE, '--timeout', '1,5', '--json'],
                              'stderr', 2),
            'help': (['--help'], 'first line', 0),
        }
        for what, by_env in PEOPLE.items():
            args, where, status = runs[what]
            for env_name, expected in by_env.items():
                with self.subTest(what=what, env=env_name):
                    r = self.tool(args, env_name)
                    if where == 'stderr':
                        self.assertEqual(r.stderr.decode(), expected)
                    elif where == 'a line':
                        self.assertIn(expected, r.stdout.decode().splitlines(True))
                    else:
                        out = r.stdout.decode()
                        self.assertEqual(out[:out.index('\n') + 1], expected)
                    self.assertEqual(r.returncode, status)

    def test_help_wraps_by_the_columns_a_terminal_shows(self):
        # A Japanese or Chinese character takes two columns: the exit
        # statuses wrap at 74 of them, not at 74 characters.
        import unicodedata

        def columns(line):
            return sum(2 if unicodedata.east_asian_width(c) in 'WF' else 1
                       for c in line)
        for env_name in ('ja', 'zh_CN', 'de', 'C'):
            with self.subTest(env=env_name):
                out = self.tool(['--help'], env_name).stdout.decode()
                lines = out.splitlines()
                start = next(i for i, l in enumerate(lines) if ' 0 ' in l
                             and not l.startswith(' '))
                paragraph = lines[start:start + 12]
                paragraph = paragraph[:next(i for i, l in enumerate(paragraph)
                                            if '130/143/141' in l) + 1]
                self.assertGreater(len(paragraph), 2)
                for line in paragraph:
                    self.assertLessEqual(columns(line), 74, line)

    def test_outputs_for_scripts_are_the_same_in_every_language(self):
        for what, args in SCRIPT_RUNS:
            c = self.tool(args, 'C')
            self.assertTrue(c.stdout, what)
            for env_name in ENVIRONMENTS:
                with self.subTest(what=what, env=env_name):
                    r = self.tool(args, env_name)
                    self.assertEqual(r.stdout, c.stdout)
                    self.assertEqual(r.returncode, c.returncode)

    def test_numbers_keep_their_decimal_point(self):
        # The German locale writes 1,5; what the tool reads and writes
        # does not follow it.
        for env_name in ('de', 'fr', 'es'):
            with self.subTest(env=env_name):
                r = self.tool(['--mac', SILENT, '--login', 'super', '--pw',
                               'tovu', '--timeout', '1.5'], env_name)
                self.assertEqual(r.returncode, 3, r.stderr.decode())
                err = r.stderr.decode()
                self.assertIn('1.5', err)
                self.assertNotIn('1,5', err)
                # and the line itself is in the user's language
                self.assertNotIn('Listened', err)
                j = self.tool(['--mac', SILENT, '--login', 'super', '--pw',
                               'tovu', '--timeout', '1.5', '--json'], env_name)
                self.assertIn(b'1.5', j.stdout)
                self.assertNotIn(b'1,5', j.stdout)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
