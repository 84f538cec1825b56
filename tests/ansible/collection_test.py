#!/usr/bin/env python3
"""The collection as users get it: the artifact that ansible-galaxy builds,
installed into a scratch path, its documentation, and its modules run the
way Ansible runs them on a managed host (the module file, its arguments in
a JSON file).  Needs device-setup and libsgshim.so in BUILD_BIN_DIR.

device_setup is driven against a stand-in for device-setup that records
its command line and standard input and answers with batch lines taken
from a table (one per target), so that each answer device-setup can give
is replayed without a device; one case runs the real device-setup for the
way it stops on a usage error.  Everything runs in a private network
namespace of its own (the real device-setup opens its socket there).

    collection_test.py BUILD_BIN_DIR SOURCE_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = SOURCE = None
COLLECTION = os.path.join('ansible', 'collections', 'ansible_collections',
                          'qd', 'device_setup')

# The stand-in: FAKE_LOG gets {"argv": ..., "stdin": ...}; FAKE_ANSWERS
# maps a row's target to the line printed for it (row and target added);
# FAKE_STATUS is its exit status.
FAKE = r'''#!/usr/bin/python3
import json, os, sys
data = sys.stdin.read()
with open(os.environ['FAKE_LOG'], 'w') as f:
    json.dump({'argv': sys.argv[1:], 'stdin': data}, f)
answers = json.loads(os.environ.get('FAKE_ANSWERS', '{}'))
for number, text in enumerate(data.splitlines(), start=1):
    row = json.loads(text)
    target = row.get('mac') or row.get('device')
    if target in answers:
        line = dict(answers[target], row=number, target=target)
        print(json.dumps(line))
sys.stderr.write(os.environ.get('FAKE_STDERR', ''))
sys.exit(int(os.environ.get('FAKE_STATUS', '0')))
'''

CONFIG = {'ipacp': 'none', 'ip': '10.1.0.1', 'netmask': '255.255.0.0',
          'gateway': '10.1.0.254'}


def answer(result, **extra):
    line = {'kind': 'network', 'ok': result != 'failed', 'result': result,
            'operation': 'query', 'type': 'Kestrel', 'config': dict(CONFIG)}
    line.update(extra)
    return line


class Collection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='qd-collection-')
        build = subprocess.run(
            ['ansible-galaxy', 'collection', 'build',
             os.path.join(SOURCE, COLLECTION), '--output-path', cls.dir],
            capture_output=True, text=True)
        if build.returncode != 0:
            raise AssertionError(build.stdout + build.stderr)
        tarballs = [n for n in os.listdir(cls.dir) if n.endswith('.tar.gz')]
        assert len(tarballs) == 1, tarballs
        cls.tarball = os.path.join(cls.dir, tarballs[0])
        cls.installed = os.path.join(cls.dir, 'collections')
        subprocess.run(['ansible-galaxy', 'collection', 'install',
                        cls.tarball, '-p', cls.installed],
                       check=True, capture_output=True)
        cls.modules = os.path.join(cls.installed, 'ansible_collections',
                                   'qd', 'device_setup', 'plugins', 'modules')
        cls.fake = os.path.join(cls.dir, 'fake-device-setup')
        with open(cls.fake, 'w') as f:
            f.write(FAKE)
        os.chmod(cls.fake, 0o755)
        cls.log = os.path.join(cls.dir, 'fake.log')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers -----------------------------------------------------

    def doc(self, name, *extra):
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=self.installed,
                   ANSIBLE_NOCOLOR='1')
        run = subprocess.run(['ansible-doc'] + list(extra) + [name],
                             capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn('ERROR', run.stderr)
        return run.stdout

    def module(self, name, args, check=False, diff=False, answers=None,
               status=0, stderr=''):
        """Runs the installed module as Ansible does; its result and what
        the stand-in was given (None when it was not run)."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        args = dict(args)
        args.setdefault('executable', self.fake)
        args['_ansible_check_mode'] = check
        args['_ansible_diff'] = diff
        path = os.path.join(self.dir, 'args.json')
        with open(path, 'w') as f:
            json.dump({'ANSIBLE_MODULE_ARGS': args}, f)
        env = dict(os.environ, FAKE_LOG=self.log,
                   FAKE_ANSWERS=json.dumps(answers or {}),
                   FAKE_STATUS=str(status), FAKE_STDERR=stderr)
        run = subprocess.run(['/usr/bin/python3',
                              os.path.join(self.modules, name + '.py'), path],
                             capture_output=True, text=True, env=env,
                             timeout=60)
        try:
            result = json.loads(run.stdout)
        except ValueError:
            raise AssertionError('no JSON from %s:\n%s\n%s'
                                 % (name, run.stdout, run.stderr))
        given = None
        if os.path.exists(self.log):
            with open(self.log) as f:
                given = json.load(f)
            given['rows'] = [json.loads(line)
                             for line in given['stdin'].splitlines()]
        return result, given

    # ---- the artifact and its documentation ---------------------------

    def test_artifact_holds_the_collection_and_its_changelog(self):
        listing = subprocess.run(['tar', 'tzf', self.tarball], check=True,
                                 capture_output=True, text=True).stdout.split()
        for name in ('plugins/modules/device_setup.py',
                     'plugins/modules/device_scan_info.py',
                     'meta/runtime.yml', 'CHANGELOG.rst',
                     'changelogs/changelog.yaml', 'changelogs/config.yaml'):
            self.assertIn(name, listing)
        self.assertNotIn('plugins/modules/device_scan.py', listing)

    def test_ansible_doc_renders_both_modules(self):
        text = self.doc('qd.device_setup.device_setup')
        for option in ('target', 'devices', 'timeout', 'new_password'):
            self.assertIn('- ' + option, text)
        text = self.doc('qd.device_setup.device_scan_info')
        self.assertIn('- interface', text)
        docs = json.loads(self.doc('qd.device_setup.device_setup', '--json'))
        doc = docs['qd.device_setup.device_setup']['doc']
        self.assertEqual(doc['attributes']['check_mode']['support'], 'full')
        self.assertEqual(doc['attributes']['diff_mode']['support'], 'full')
        self.assertEqual(doc['options']['timeout']['type'], 'float')
        self.assertEqual(doc['options']['timeout']['default'], 20)
        docs = json.loads(self.doc('qd.device_setup.device_scan_info', '--json'))
        doc = docs['qd.device_setup.device_scan_info']['doc']
        self.assertEqual(doc['attributes']['check_mode']['support'], 'full')
        self.assertEqual(doc['attributes']['diff_mode']['support'], 'none')

    def test_old_scan_name_redirects_to_the_info_module(self):
        text = self.doc('qd.device_setup.device_scan')
        self.assertIn('DEVICE_SCAN_INFO', text)

    # ---- device_setup: what reaches device-setup ---------------------

    def test_single_device_row_and_command_line(self):
        result, given = self.module('device_setup', {
            'target': '02:00:00:42:00:01', 'login': 'super',
            'password': 'pw-one', 'new_password': 'pw-two', 'ipacp': 'none',
            'ip': '10.2.0.1', 'netmask': '255.255.255.0',
            'gateway': '10.2.0.254', 'timeout': 0.25, 'retries': 1,
            'parallel': 8, 'interface': ['lan']},
            answers={'02:00:00:42:00:01': answer('unchanged')})
        self.assertFalse(result.get('failed'), result)
        self.assertEqual(given['rows'], [{
            'mac': '02:00:00:42:00:01', 'login': 'super', 'pw': 'pw-one',
            'pw-new': 'pw-two', 'ipacp': 'none', 'ip': '10.2.0.1',
            'netmask': '255.255.255.0', 'gateway': '10.2.0.254'}])
        argv = given['argv']
        self.assertEqual(argv[:3], ['--batch', '-', '--json'])
        self.assertEqual(argv[argv.index('--timeout') + 1], '0.25')
        self.assertEqual(argv[argv.index('--retries') + 1], '1')
        self.assertEqual(argv[argv.index('--parallel') + 1], '8')
        self.assertEqual(argv[argv.index('--interface') + 1], 'lan')
        self.assertNotIn('--dry-run', argv)
        # The secrets travel on standard input only.
        self.assertFalse([a for a in argv if 'pw-' in a])
        self.assertNotIn('pw-one', json.dumps(result))

    def test_defaults_are_the_tools(self):
        _, given = self.module('device_setup', {'target': '02:00:00:42:00:01'},
                               answers={'02:00:00:42:00:01': answer('unchanged')})
        argv = given['argv']
        self.assertEqual(float(argv[argv.index('--timeout') + 1]), 20.0)
        # device-setup's own default for the requests in flight.
        self.assertNotIn('--parallel', argv)

    def test_targets_as_given_and_as_the_scan_lists_them(self):
        cases = [
            ('02:00:00:42:00:0A', {'mac': '02:00:00:42:00:0a'}),
            ('2-0-0-42-0-b', {'mac': '02:00:00:42:00:0b'}),
            # as labels and switches print it
            ('02000042000C', {'mac': '02:00:00:42:00:0c'}),
            ('0200.0042.000D', {'mac': '02:00:00:42:00:0d'}),
            ('/dev/sg2', {'device': '/dev/sg2'}),
            ('USB: /dev/sg3', {'device': '/dev/sg3'}),
        ]
        for target, row in cases:
            with self.subTest(target=target):
                key = list(row.values())[0]
                result, given = self.module(
                    'device_setup', {'target': target},
                    answers={key: answer('unchanged')})
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(given['rows'], [row])

    def test_entries_inherit_the_tasks_values_and_override_them(self):
        result, given = self.module('device_setup', {
            'login': 'super', 'password': 'site', 'netmask': '255.255.255.0',
            'ipacp': 'none',
            'devices': [
                {'target': '02:00:00:42:00:01', 'ip': '10.2.0.1'},
                {'target': 'USB: /dev/sg2', 'ip': '10.2.0.2',
                 'login': 'admin', 'password': 'own', 'netmask': '255.0.0.0'},
                {'target': '02:00:00:42:00:03', 'ip': '', 'gateway': ''},
            ]}, check=True,
            answers={'02:00:00:42:00:01': answer('unchanged'),
                     '/dev/sg2': answer('unchanged', kind='usb'),
                     '02:00:00:42:00:03': answer('unchanged')})
        self.assertFalse(result.get('failed'), result)
        self.assertEqual(given['rows'], [
            {'mac': '02:00:00:42:00:01', 'login': 'super', 'pw': 'site',
             'ipacp': 'none', 'ip': '10.2.0.1', 'netmask': '255.255.255.0'},
            {'device': '/dev/sg2', 'login': 'admin', 'pw': 'own',
             'ipacp': 'none', 'ip': '10.2.0.2', 'netmask': '255.0.0.0'},
            # Empty values are not sent.
            {'mac': '02:00:00:42:00:03', 'login': 'super', 'pw': 'site',
             'ipacp': 'none', 'netmask': '255.255.255.0'},
        ])
        self.assertIn('--dry-run', given['argv'])
        self.assertNotIn('own', json.dumps(result))
        self.assertNotIn('site', json.dumps(result))

    # ---- device_setup: checks before anything is sent -----------------

    def test_wrong_values_fail_before_device_setup_runs(self):
        mac = '02:00:00:42:00:01'
        cases = [
            # (arguments, words the message must hold)
            ({'target': mac, 'ip': '10.1.0.256'}, [mac, 'ip', '10.1.0.256']),
            ({'target': mac, 'ip': '10.1.0'}, ['ip', '10.1.0']),
            ({'target': mac, 'gateway': '10.01.0.1'}, ['gateway', '10.01.0.1']),
            ({'target': mac, 'gateway': ' 10.1.0.1'}, ['gateway']),
            ({'target': mac, 'ip': '10.1.0.1\n'}, [mac, 'ip']),
            ({'target': mac + '\n'}, ['target']),
            ({'target': mac, 'netmask': '255.0.255.0'},
             ['netmask', '255.0.255.0', 'contiguous']),
            ({'target': mac, 'netmask': '255.255.255.1'}, ['netmask', 'contiguous']),
            ({'target': mac, 'netmask': 'ff.ff.ff.0'}, ['netmask', 'ff.ff.ff.0']),
            ({'target': mac, 'ipacp': 'static'}, [mac, 'ipacp', 'static']),
            ({'ipacp': 'static', 'devices': [{'target': mac}]},
             ['devices[0]', mac, 'ipacp', 'static']),
            ({'target': '02:00:00:42:00'}, ['target', '02:00:00:42:00']),
            # a label's digits one short, or grouped otherwise: the message
            # names the forms that are taken
            ({'target': '02000042000'}, ['target', '02000042000', '020000420001',
                                         '0200.0042.0001']),
            ({'target': '020.00042.0001'}, ['target', '020.00042.0001']),
            ({'devices': [{'target': '0200.0042.0001'}, {'target': mac}]},
             ['devices[1]', 'devices[0]', 'same device']),
            ({'target': 'USB: sg2'}, ['target', 'USB: sg2']),
            ({'target': mac, 'timeout': 0}, ['timeout']),
            ({'target': mac, 'timeout': 2148}, ['timeout']),
            ({'devices': [{'target': mac, 'ip': '10.2.0.1'},
                          {'target': '02:00:00:42:00:02', 'ipacp': 'auto'}]},
             ['devices[1]', '02:00:00:42:00:02', 'ipacp', 'auto']),
            ({'devices': [{'target': mac},
                          {'target': '02:00:00:42:00:02',
                           'netmask': '0.255.255.255'}]},
             ['devices[1]', 'netmask', '0.255.255.255']),
            ({'devices': [{'target': mac}, {'target': '02-00-00-42-00-01'}]},
             ['devices[1]', 'devices[0]', 'same device']),
            ({'devices': [{'target': '/dev/sg2'}, {'target': 'USB: /dev/sg2'}]},
             ['devices[1]', 'same device']),
            ({'netmask': '255.255.0.255', 'devices': [{'target': mac}]},
             ['devices[0]', 'netmask', '255.255.0.255']),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                result, given = self.module('device_setup', args)
                self.assertTrue(result.get('failed'), result)
                for word in words:
                    self.assertIn(word, result['msg'])
                self.assertIsNone(given, 'device-setup ran')

    def test_one_static_address_for_two_devices_fails_before_device_setup_runs(self):
        a, b, c = '02:00:00:42:00:01', '02:00:00:42:00:02', '02:00:00:42:00:03'
        refused = [
            ({'devices': [{'target': a, 'ip': '10.20.1.31'},
                          {'target': b, 'ip': '10.20.1.32'},
                          {'target': c, 'ip': '10.20.1.31'}]},
             'devices[2] (%s): ip 10.20.1.31 is given to devices[0] (%s) too' % (c, a)),
            ({'ipacp': 'none', 'devices': [{'target': a, 'ip': '10.20.1.31'},
                                           {'target': b, 'ip': '10.20.1.31'}]},
             'devices[1] (%s): ip 10.20.1.31 is given to devices[0] (%s) too' % (b, a)),
        ]
        for args, message in refused:
            with self.subTest(args=args):
                result, given = self.module('device_setup', args)
                self.assertTrue(result.get('failed'), result)
                self.assertEqual(result['msg'], message)
                self.assertIsNone(given, 'device-setup ran')
        # An address a device takes by DHCP or BOOTP is only a wish the
        # server decides on: no conflict of the task's own.
        for mode in ('dhcp', 'bootp'):
            with self.subTest(mode=mode):
                args = {'devices': [{'target': a, 'ip': '10.20.1.31', 'ipacp': mode},
                                    {'target': b, 'ip': '10.20.1.31'}]}
                result, given = self.module('device_setup', args)
                self.assertIsNotNone(given, result)
                self.assertEqual([row.get('ip') for row in given['rows']],
                                 ['10.20.1.31', '10.20.1.31'])

    def test_results_name_label_targets_as_given_and_the_password_taken(self):
        # A device with the new password already takes a wrong old one
        # without a word: the result says which password worked.
        result, given = self.module('device_setup', {
            'password': 'old', 'new_password': 'new', 'devices': [
                {'target': '0200.0042.0001'}, {'target': '020000420002'}]},
            answers={'02:00:00:42:00:01': answer('unchanged',
                                                 password_accepted='pw-new'),
                     '02:00:00:42:00:02': answer('unchanged',
                                                 password_accepted='pw')})
        self.assertFalse(result.get('failed'), result)
        self.assertEqual([r['mac'] for r in given['rows']],
                         ['02:00:00:42:00:01', '02:00:00:42:00:02'])
        self.assertEqual([(d['target'], d['new_password_accepted'])
                          for d in result['devices']],
                         [('0200.0042.0001', True), ('020000420002', False)])
        result, _ = self.module('device_setup', {
            'target': '02:00:00:42:00:01', 'password': 'old',
            'new_password': 'new'},
            answers={'02:00:00:42:00:01': answer('unchanged',
                                                 password_accepted='pw-new')})
        self.assertIs(result['new_password_accepted'], True)
        # Without a new password there is nothing to tell.
        result, _ = self.module('device_setup', {'target': '02:00:00:42:00:01'},
                                answers={'02:00:00:42:00:01': answer('unchanged')})
        self.assertNotIn('new_password_accepted', result)

    def test_good_masks_and_addresses_pass(self):
        for mask in ('0.0.0.0', '128.0.0.0', '255.255.255.252',
                     '255.255.255.255'):
            with self.subTest(mask=mask):
                result, given = self.module(
                    'device_setup',
                    {'target': '02:00:00:42:00:01', 'netmask': mask,
                     'ip': '0.0.0.0', 'gateway': '255.255.255.255'},
                    answers={'02:00:00:42:00:01': answer('unchanged')})
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(given['rows'][0]['netmask'], mask)

    # ---- device_setup: results ----------------------------------------

    def test_changed_follows_what_the_device_did(self):
        mac = '02:00:00:42:00:01'
        change = {'ip': {'from': '10.1.0.1', 'to': '10.2.0.1'}}
        taken = dict(CONFIG, ip='10.2.0.1')
        cases = [
            # (answer, changed, failed)
            (answer('unchanged'), False, False),
            (answer('set', operation='setup', changes=change, config=taken,
                    verified=True), True, False),
            # The device refused the setup: it still reports the old value.
            (answer('failed', operation='setup', changes=change,
                    error='parameter_error', message='Parameter error.'),
             False, True),
            (answer('failed', operation='setup', changes=change,
                    error='permission_denied', message='Permission denied.'),
             False, True),
            # It took the setup, then refused the verifying query.
            (answer('failed', operation='setup', changes=change, config=taken,
                    error='auth_failed', message='Authentication failed.'),
             True, True),
            # Silent after the setup went out: it may have taken it.
            (answer('failed', operation='setup', changes=change,
                    error='no_answer', message='Device did not respond.'),
             True, True),
            (answer('failed', operation='setup', changes=change, config=CONFIG,
                    error='mismatch', message='The device reports other values',
                    mismatches=[{'field': 'ip', 'sent': '10.2.0.1',
                                 'reported': '10.1.0.1'}]),
             True, True),
            (answer('failed', error='auth_failed',
                    message='Authentication failed.'), False, True),
            # Addresses without a mode to a device on DHCP: refused
            # before any setup.
            (answer('failed', error='not_in_effect',
                    message="The device's address mode is dhcp: ..."), False, True),
            # Stored under dhcp: changed only for what takes effect.
            (answer('stored', operation='setup', changes=change,
                    config=dict(taken, ipacp='dhcp'), message='Stored, not in effect: ...',
                    not_in_effect=[{'field': 'ip', 'sent': '10.2.0.1',
                                    'reported': '10.2.0.1'}]), False, False),
            (answer('stored', operation='setup',
                    changes=dict(change, ipacp={'from': 'none', 'to': 'dhcp'}),
                    config=dict(taken, ipacp='dhcp'), message='Stored, not in effect: ...',
                    not_in_effect=[{'field': 'ip', 'sent': '10.2.0.1',
                                    'reported': '10.2.0.1'}]), True, False),
        ]
        for line, changed, failed in cases:
            with self.subTest(line=line):
                result, _ = self.module('device_setup',
                                        {'target': mac, 'ip': '10.2.0.1'},
                                        answers={mac: line})
                self.assertEqual(result['changed'], changed, result)
                self.assertEqual(bool(result.get('failed')), failed, result)
                if line['result'] == 'stored':
                    self.assertEqual(result['result'], 'stored')
                    self.assertEqual(result['not_in_effect'], line['not_in_effect'])
                    self.assertTrue(any('Stored, not in effect' in w
                                        for w in result.get('warnings', [])), result)
                if failed:
                    self.assertEqual(result['error'], line['error'])
                    self.assertIn(mac, result['msg'])
                    self.assertIn(line['message'], result['msg'])
                # The same device as an entry of devices.
                result, _ = self.module('device_setup',
                                        {'devices': [{'target': mac,
                                                      'ip': '10.2.0.1'}]},
                                        answers={mac: line})
                self.assertEqual(result['changed'], changed, result)
                self.assertEqual(result['devices'][0]['changed'], changed)
                self.assertEqual(result['devices'][0]['failed'], failed)

    def test_many_devices_report_each_and_name_the_failed(self):
        macs = ['02:00:00:42:00:%02x' % i for i in range(1, 6)]
        change = {'netmask': {'from': '255.255.0.0', 'to': '255.255.255.0'}}
        answers = {
            macs[0]: answer('would_change', changes=change),
            macs[1]: answer('unchanged'),
            macs[2]: answer('failed', error='auth_failed',
                            message='Authentication failed.'),
            macs[3]: answer('would_change', changes=dict(change, **{'pw-new': {}})),
            macs[4]: answer('failed', error='no_answer',
                            message='Device did not respond.'),
        }
        result, given = self.module(
            'device_setup',
            {'netmask': '255.255.255.0',
             'devices': [{'target': mac.upper()} for mac in macs]},
            check=True, diff=True, answers=answers, status=10)
        self.assertEqual(len(given['rows']), 5)
        self.assertTrue(result['failed'])
        self.assertTrue(result['changed'])
        self.assertEqual(result['failed_devices'], [macs[2].upper(), macs[4].upper()])
        self.assertIn('2 of 5 devices failed', result['msg'])
        self.assertIn('%s (auth_failed)' % macs[2].upper(), result['msg'])
        self.assertIn('%s (no_answer)' % macs[4].upper(), result['msg'])
        self.assertEqual([d['result'] for d in result['devices']],
                         ['would_change', 'unchanged', 'failed',
                          'would_change', 'failed'])
        self.assertEqual([d['target'] for d in result['devices']],
                         [mac.upper() for mac in macs])
        self.assertEqual(result['summary'], {'set': 0, 'unchanged': 1,
                                             'would_change': 2, 'failed': 2})
        # One diff per device that would change, headed by its target.
        self.assertEqual(result['diff'], [
            {'before': 'netmask: 255.255.0.0\n',
             'after': 'netmask: 255.255.255.0\n',
             'before_header': macs[0].upper(), 'after_header': macs[0].upper()},
            {'before': 'netmask: 255.255.0.0\npw-new: (old)\n',
             'after': 'netmask: 255.255.255.0\npw-new: (new)\n',
             'before_header': macs[3].upper(), 'after_header': macs[3].upper()},
        ])

    def test_rows_device_setup_left_out_fail_the_task(self):
        result, _ = self.module(
            'device_setup',
            {'devices': [{'target': '02:00:00:42:00:01'},
                         {'target': '02:00:00:42:00:02'}]},
            answers={'02:00:00:42:00:01': answer('unchanged')}, status=1,
            stderr='out of memory\n')
        self.assertTrue(result['failed'])
        self.assertIn('out of memory', result['msg'])

    def test_usage_error_shows_the_tools_message_not_a_broken_pipe(self):
        # Rows enough to overfill the pipe, so the write meets a closed end.
        devices = [{'target': '02:00:00:%02x:%02x:%02x' % (i >> 16, (i >> 8) & 255, i & 255),
                    'password': 'secret', 'ip': '10.2.%d.%d' % (i >> 8, i & 255)}
                   for i in range(3000)]
        result, _ = self.module('device_setup', {
            'executable': os.path.join(BIN, 'device-setup'),
            'interface': ['no-such-card'], 'devices': devices})
        self.assertTrue(result['failed'])
        self.assertIn('Unknown interface: no-such-card', result['msg'])
        self.assertNotIn('Broken pipe', result['msg'])
        self.assertEqual(result['rc'], 2)

    def test_usb_device_as_the_scan_lists_it_is_set(self):
        # The real device-setup with an emulated SCSI generic node: the
        # scan's target goes straight into device_setup, in both forms.
        wrapper = os.path.join(self.dir, 'device-setup-usb')
        with open(wrapper, 'w') as f:
            f.write('#!/bin/sh\n'
                    'LD_PRELOAD=%s QD_SGSHIM_NODES=/dev/sg7=mac=02:00:00:46:00:07 '
                    'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}'
                    'verify_asan_link_order=0" exec %s "$@"\n'
                    % (os.path.join(BIN, 'libsgshim.so'),
                       os.path.join(BIN, 'device-setup')))
        os.chmod(wrapper, 0o755)
        found, _ = self.module('device_scan_info', {'executable': wrapper})
        self.assertFalse(found.get('failed'), found)
        usb = [d for d in found['devices'] if d['kind'] == 'usb']
        self.assertEqual([d['target'] for d in usb], ['USB: /dev/sg7'])
        target = usb[0]['target']
        wanted = {'login': 'super', 'password': 'tovu', 'ip': '10.9.0.7',
                  'timeout': 4}
        result, _ = self.module('device_setup', dict(
            wanted, target=target, executable=wrapper))
        self.assertFalse(result.get('failed'), result)
        self.assertEqual((result['result'], result['config']['ip']),
                         ('set', '10.9.0.7'))
        wanted.pop('ip')
        result, _ = self.module('device_setup', dict(
            wanted, executable=wrapper,
            devices=[{'target': target, 'ip': '10.9.0.8'}]))
        self.assertFalse(result.get('failed'), result)
        self.assertTrue(result['changed'])
        self.assertEqual((result['devices'][0]['target'],
                          result['devices'][0]['result'],
                          result['devices'][0]['config']['ip']),
                         (target, 'set', '10.9.0.8'))

    # ---- device_scan_info -----------------------------------------------

    def test_scan_info_lists_both_kinds_and_changes_nothing(self):
        fake = os.path.join(self.dir, 'fake-scan')
        with open(fake, 'w') as f:
            f.write('#!/bin/sh\n'
                    'echo \'{"target":"02:00:00:45:00:01","kind":"network",'
                    '"mac":"02:00:00:45:00:01","interface":"lan",'
                    '"address":"10.1.0.1","type":"KX-8"}\'\n'
                    'echo \'{"target":"USB: /dev/sg2","kind":"usb",'
                    '"device":"/dev/sg2","type":"Unknown"}\'\n')
        os.chmod(fake, 0o755)
        result, _ = self.module('device_scan_info', {'executable': fake},
                                check=True)
        self.assertFalse(result['changed'])
        self.assertEqual([d['target'] for d in result['devices']],
                         ['02:00:00:45:00:01', 'USB: /dev/sg2'])


def main():
    global BIN, SOURCE
    if os.environ.get('QD_COLLECTION_NETNS') != '1':
        # The real device-setup opens its socket: only in a namespace of
        # our own.
        os.environ['QD_COLLECTION_NETNS'] = '1'
        os.execvp('unshare', ['unshare', '--net', '--', sys.executable]
                  + sys.argv)
    BIN, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == '__main__':
    main()
