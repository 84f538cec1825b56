#!/usr/bin/env python3
"""The examples a user copies name devices the information window knows.

The device information window lists the device families by their MAC
address ranges and default passwords (the table it shows,
`device_families` in app/core/families.cpp): a reader finds an example device's password there.
Every MAC address of a device in the documentation, the manual pages, the
demo and package scripts, the benchmarks and the Ansible collection must
be in one of those ranges.  Not devices, and so not checked: group
addresses (broadcast, multicast), SCSI command bytes (`cdb=`), the tool's
own message that lists the MAC forms it reads (app/core/mac_forms.cpp,
quoted where the docs show that message), and the few stations below
that are no devices.

    doc_macs_test.py SOURCE_DIR
"""

import glob
import os
import re
import sys
import unittest

SOURCE = None
MAC = re.compile(r'(?<![0-9A-Fa-f:-])([0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5})'
                 r'(?![0-9A-Fa-f:-])')
# MAC -> why it names no device
NOT_DEVICES = {
    '02:00:00:99:00:31': 'the station that holds an address (address check)',
    '00:00:00:00:00:00': 'a benchmark\'s MAC that nothing answers',
    '02:66:66:66:66:66': 'a neighbour answering in a device\'s name',
    '02:00:00:99:00:51': 'the station that holds an address of a range',
}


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


def read(path):
    with open(os.path.join(SOURCE, path), encoding='utf-8') as f:
        return f.read()


def family_ranges():
    """(name, prefix) of each row of the information window's table: the
    range's bytes before its first "xx"."""
    rows = re.findall(r'\{"([^"]+)", "([0-9A-F:x]+)", "[^"]*", 0x[0-9a-f]{2}\}',
                      read('app/core/families.cpp'))
    return [(name, rng.split('xx')[0].lower()) for name, rng in rows]


def forms_message_macs():
    """The MACs of the tool's message that lists the forms it reads."""
    text = read('app/core/mac_forms.cpp')
    start = text.index('MAC_FORMS_EXAMPLES[] =')
    message = ''.join(re.findall(r'"([^"]*)"', text[start:text.index(';', start)]))
    return {m.lower().replace('-', ':') for m in MAC.findall(message)}


def is_group(mac):
    return int(mac[:2], 16) & 1 == 1


class DocMacs(unittest.TestCase):
    maxDiff = None

    def test_the_table_is_read(self):
        ranges = family_ranges()
        self.assertEqual(len(ranges), 6, ranges)
        for name, prefix in ranges:
            self.assertRegex(prefix, r'^([0-9a-f]{2}:){4}$', name)

    def test_every_example_device_is_in_a_family_range(self):
        prefixes = [prefix for _, prefix in family_ranges()]
        quoted = forms_message_macs()
        outside = []
        seen = 0
        for path in files():
            with open(path, encoding='utf-8') as f:
                for number, line in enumerate(f, start=1):
                    for mac in MAC.findall(line):
                        mac = mac.lower().replace('-', ':')
                        if (is_group(mac) or 'cdb=' in line or mac in quoted
                                or mac in NOT_DEVICES):
                            continue
                        seen += 1
                        if not any(mac.startswith(p) for p in prefixes):
                            outside.append('%s:%d: %s' % (
                                os.path.relpath(path, SOURCE), number, mac))
        self.assertGreater(seen, 20, 'the files name hardly any device')
        self.assertEqual(outside, [])

    def test_a_mac_outside_the_ranges_is_found(self):
        prefixes = [prefix for _, prefix in family_ranges()]
        for mac in ('02:00:00:45:00:01', 'fe:00:00:44:00:01', 'fe:00:01:42:00:01'):
            self.assertFalse(any(mac.startswith(p) for p in prefixes), mac)


if __name__ == '__main__':
    SOURCE = sys.argv.pop(1)
    unittest.main()
