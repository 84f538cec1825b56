#!/usr/bin/env python3
"""One verify rule: a setup's values checked against what the device
reports give one verdict, whether a single --verify, a batch row or the
Ansible module (which runs a batch) made the setup.  A new password
belongs to the values: a device that refuses the query made with it did
not take it.

Each case is a device of device-sim that keeps some values as they were
(keep=) or reports them spelled its own way, the values a setup sends,
and the verdict: verified, the fields that do not match, the addresses
stored but not in effect (the mode sent is dhcp or bootp), or a setup
refused before it is sent (addresses without a mode to a device on dhcp
or bootp, which would keep them unused).  Every case
runs through the three front ends, each against a device of its own, so
that one setup does not change the device of another.

Run inside a private network namespace (scripts/netns-run).

    verify_test.py BUILD_BIN_DIR SOURCE_DIR
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

BIN = SOURCE = None
MODULE = os.path.join('ansible', 'collections', 'ansible_collections', 'qd',
                      'device_setup', 'plugins', 'modules', 'device_setup.py')

# name, the device (device-sim SPEC items), the values sent (option
# names), the verdict: the fields that must mismatch (empty: verified),
# STORED + the fields kept but not in effect, or REFUSED
STORED = 'stored'
REFUSED = 'not_in_effect'
CASES = [
    ('the address sent, reported as sent',
     'ipacp=none,ip=10.1.0.5', {'ipacp': 'none', 'ip': '10.1.0.9'}, []),
    ('the address kept: a mismatch',
     'ipacp=none,ip=10.1.0.5,keep=ip', {'ip': '10.1.0.9'}, ['ip']),
    ('the same address with its numbers padded',
     'ipacp=none,ip=010.001.000.009,keep=ip',
     {'ipacp': 'none', 'ip': '10.1.0.9'}, []),
    ('a mask padded and a gateway padded to another address',
     'ipacp=none,nm=255.255.000.000,gw=010.001.000.254,keep=nm:gw',
     {'netmask': '255.255.0.0', 'gateway': '10.1.0.1'}, ['gateway']),
    ('no mode sent to a device on DHCP: refused before the setup',
     'ipacp=dhcp,ip=10.1.0.5', {'ip': '10.1.0.9'}, REFUSED),
    ('no mode sent, the device on DHCP already at the address sent: refused',
     'ipacp=dhcp,ip=10.1.0.9', {'ip': '10.1.0.9'}, REFUSED),
    ('a netmask and gateway without a mode to a device on bootp: refused',
     'ipacp=bootp,ip=10.1.0.5', {'netmask': '255.255.0.0', 'gateway': '10.1.0.1'},
     REFUSED),
    ('no mode sent, the device on none keeps its address',
     'ipacp=none,ip=10.1.0.5,keep=ip:ipacp', {'ip': '10.1.0.9'}, ['ip']),
    ('dhcp sent and taken, the device keeps the address: stored, not in effect',
     'ipacp=none,ip=10.1.0.5', {'ipacp': 'dhcp', 'ip': '10.1.0.9'}, (STORED, ['ip'])),
    ('dhcp sent and taken, another address reported: not in effect either',
     'ipacp=none,ip=10.1.0.5,keep=ip', {'ipacp': 'dhcp', 'ip': '10.1.0.9'},
     (STORED, ['ip'])),
    ('bootp sent to a device on bootp at the address sent: stored again',
     'ipacp=bootp,ip=10.1.0.9', {'ipacp': 'bootp', 'ip': '10.1.0.9'}, (STORED, ['ip'])),
    ('dhcp sent, the device stays on none: the mode mismatches',
     'ipacp=none,ip=10.1.0.5,keep=ip:ipacp',
     {'ipacp': 'dhcp', 'ip': '10.1.0.9'}, ['ipacp']),
    ('none sent, the device stays on bootp: the mode and the address',
     'ipacp=bootp,ip=10.1.0.5,keep=ip:ipacp',
     {'ipacp': 'none', 'ip': '10.1.0.9'}, ['ipacp', 'ip']),
    ('an address the device does not report',
     'ipacp=none,ip=10.1.0.5,omit=ip', {'ip': '10.1.0.9'}, ['ip']),
    ('a new password the device takes',
     'ipacp=none,ip=10.1.0.5', {'pw-new': 'abcd', 'ip': '10.1.0.9'}, []),
    ('a new password the device does not take: refused, it is a mismatch',
     'ipacp=none,ip=10.1.0.5,keep=supw',
     {'pw-new': 'abcd', 'ip': '10.1.0.9'}, ['pw-new']),
]
FRONT_ENDS = ['single', 'batch', 'ansible']


def mac(case, front_end):
    return '02:00:00:77:%02x:%02x' % (case, front_end)


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='qd-verify-')
        ready = os.path.join(cls.dir, 'ready')
        cls.log = os.path.join(cls.dir, 'sim.log')
        args = [os.path.join(BIN, 'device-sim'), '--ready', ready, '--log', cls.log]
        for i, (_, spec, _, _) in enumerate(CASES):
            for j in range(len(FRONT_ENDS)):
                args += ['--device', 'mac=%s,%s' % (mac(i, j), spec)]
        cls.sim = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or cls.sim.poll() is not None:
                raise AssertionError('device-sim did not start')
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait()

    def tool(self, args, data=None):
        return subprocess.run([os.path.join(BIN, 'device-setup')] + args,
                              input=data, capture_output=True, text=True,
                              timeout=60)

    def single(self, target, sent):
        args = ['--mac', target, '--login', 'super', '--pw', 'tovu',
                '--verify', '--json', '--no-address-check', '--timeout', '5']
        for option, value in sent.items():
            args += ['--' + option, value]
        run = self.tool(args)
        line = json.loads(run.stdout)
        if line.get('error') == REFUSED:
            self.assertEqual(run.returncode, 17, run.stderr)
            self.assertIn('ipacp none', run.stderr)
            return REFUSED
        if line.get('not_in_effect'):
            self.assertEqual((run.returncode, line['ok'], line['verified']), (0, True, False))
            self.assertIn('Stored, not in effect', line['message'])
            return (STORED, [m['field'] for m in line['not_in_effect']])
        if line.get('verified'):
            self.assertEqual(run.returncode, 0)
            return []
        self.assertEqual((run.returncode, line.get('error')), (9, 'mismatch'),
                         run.stdout + run.stderr)
        return [m['field'] for m in line['mismatches']]

    def batch(self, target, sent):
        row = dict(sent, mac=target, login='super', pw='tovu')
        run = self.tool(['--batch', '-', '--json', '--no-address-check',
                         '--timeout', '5'], json.dumps(row) + '\n')
        line = json.loads(run.stdout.splitlines()[0])
        summary = json.loads(run.stdout.splitlines()[-1])['summary']
        if line.get('error') == REFUSED:
            self.assertEqual(run.returncode, 10)
            self.assertIn('ipacp none', line['message'])
            return REFUSED
        if line['result'] == STORED:
            self.assertEqual((run.returncode, summary.get('stored')), (0, 1))
            self.assertNotIn('verified', line)
            # A second run sends nothing and says the same.
            again = self.tool(['--batch', '-', '--json', '--no-address-check',
                               '--timeout', '5'], json.dumps(row) + '\n')
            self.assertEqual(json.loads(again.stdout.splitlines()[0])['result'], STORED,
                             again.stdout)
            return (STORED, [m['field'] for m in line['not_in_effect']])
        if line['result'] in ('set', 'unchanged'):
            self.assertEqual(run.returncode, 0)
            return []
        self.assertEqual((line['result'], line.get('error')),
                         ('failed', 'mismatch'), run.stdout + run.stderr)
        return [m['field'] for m in line['mismatches']]

    def ansible(self, target, sent):
        names = {'pw': 'password', 'pw-new': 'new_password'}
        args = dict({names.get(k, k): v for k, v in sent.items()},
                    target=target, login='super', password='tovu',
                    address_check=False, timeout=5,
                    executable=os.path.join(BIN, 'device-setup'),
                    _ansible_check_mode=False, _ansible_diff=False)
        path = os.path.join(self.dir, 'args.json')
        with open(path, 'w') as f:
            json.dump({'ANSIBLE_MODULE_ARGS': args}, f)
        run = subprocess.run(['/usr/bin/python3',
                              os.path.join(SOURCE, MODULE), path],
                             capture_output=True, text=True, timeout=60)
        result = json.loads(run.stdout)
        if result.get('error') == REFUSED:
            self.assertTrue(result.get('failed'))
            self.assertFalse(result.get('changed'))
            return REFUSED
        if result.get('result') == STORED:
            self.assertFalse(result.get('failed'))
            # changed only for what takes effect: the mode, not the address
            self.assertEqual(result['changed'], 'ipacp' in result.get('changes', {}),
                             result)
            return (STORED, [m['field'] for m in result['not_in_effect']])
        if not result.get('failed'):
            return []
        self.assertEqual(result.get('error'), 'mismatch', run.stdout)
        return [m['field'] for m in result['mismatches']]

    def setups_for(self, target):
        with open(self.log) as f:
            return [l for l in f if l.startswith('rx ') and ' code=1 ' in l
                    and ' mac=%s ' % target in l]

    def test_every_front_end_gives_the_verdict_of_the_case(self):
        for i, (name, _, sent, verdict) in enumerate(CASES):
            for j, front_end in enumerate(FRONT_ENDS):
                with self.subTest(case=name, front_end=front_end):
                    found = getattr(self, front_end)(mac(i, j), sent)
                    self.assertEqual(found, verdict)
                    if verdict == REFUSED:
                        self.assertEqual(self.setups_for(mac(i, j)), [])


if __name__ == '__main__':
    BIN, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
