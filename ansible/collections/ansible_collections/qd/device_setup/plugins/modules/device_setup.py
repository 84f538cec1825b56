#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Device Setup developers
# SPDX-License-Identifier: GPL-2.0-or-later
#
# Brings remote-management devices to a wanted network configuration
# through one `device-setup --batch - --json` on the host where it runs:
# one row for the single-device form, one row per entry of `devices`.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: device_setup
short_description: Give remote-management devices their network configuration
description:
  - Queries each device, compares its configuration with the wanted one and
    sends a setup only when something differs; a device that already has
    every wanted value is left alone (C(changed=false)).
  - Every setup is verified by querying the device again and comparing what
    was sent with what it reports.
  - Runs C(device-setup --batch) once on the managed host, which must be
    inside the devices' network (the setup protocol is a broadcast that does
    not cross routers). The rows, passwords included, reach it through a
    pipe, never its command line.
  - Names one device with C(target), or a whole site's devices in one task
    with C(devices); the devices of one task are set side by side.
  - Every address, mask and mode is checked before anything is sent; a
    wrong value fails the task, naming the device, the field and the value.
  - Two entries of C(devices) that give one static IP address (C(ip) with
    the mode C(none) or no mode) fail the task before anything is sent,
    naming both entries.
version_added: "1.3.0"
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: The devices are only queried; the result says what would change.
  diff_mode:
    support: full
    details: One diff per device that changes (or would change in check mode).
  platform:
    support: full
    platforms: posix
options:
  target:
    description:
      - "The device's MAC address (C(fe:00:00:42:00:01)), or its USB node as
        C(/dev/sg2) or as the scan lists it (C(USB: /dev/sg2))."
      - The MAC address may also be written as device labels and switches
        print it, C(fe0000420001) or C(fe00.0042.0001); results name the
        device as given.
      - A unit on USB is found by the MAC address on its label as well (the
        scan lists it beside the node); device-setup sends to its node.
      - Exactly one of C(target) and C(devices) is required.
    type: str
  devices:
    description:
      - Many devices in one task, each with its own wanted values.
      - C(login), C(password), C(new_password), C(ipacp), C(netmask) and
        C(gateway) given to the task apply to every entry that leaves them
        out. C(ip) is given per entry only.
    type: list
    elements: dict
    suboptions:
      target:
        description: The device, as for the task's C(target).
        type: str
        required: true
      login:
        description: The super user login.
        type: str
      password:
        description: The super user password.
        type: str
      new_password:
        description: A new super user password.
        type: str
      ipacp:
        description: IP auto configuration, C(none), C(dhcp) or C(bootp).
        type: str
      ip:
        description: The IP address.
        type: str
      netmask:
        description: The subnet mask.
        type: str
      gateway:
        description: The default gateway.
        type: str
  login:
    description: The super user login; C(super) on every device family.
    type: str
  password:
    description:
      - The super user password. A device whose password was never changed
        has its family's default password, which the device information
        window of device-setup lists.
    type: str
  new_password:
    description:
      - A new super user password. Once the device takes it, later runs
        find the old password refused and the new one accepted, and report
        no change (C(new_password_accepted) says which password the device
        took).
    type: str
  ipacp:
    description:
      - IP auto configuration, C(none), C(dhcp) or C(bootp).
      - Checked by the module itself rather than with C(choices), so that
        a wrong mode is reported with the device it was meant for.
    type: str
  ip:
    description:
      - The IP address (not compared while the mode is dhcp or bootp).
      - An empty value, here and for the other addresses, is the same as
        leaving the option out.
    type: str
  netmask:
    description: The subnet mask (contiguous ones, then zeros).
    type: str
  gateway:
    description: The default gateway.
    type: str
  broadcast:
    description:
      - Where device-setup reads the wire (root, C(CAP_NET_RAW),
        C(device-setup-wire enable)), the login and passwords go to each
        device's Ethernet address alone, not to every station of its
        network. A device that does not answer such a frame fails with
        C(error=no_answer_unicast); nothing is broadcast in its place.
      - C(true) sends every request by broadcast, as the protocol has it,
        for a device whose network stack takes only broadcast frames.
    type: bool
    default: false
  address_check:
    description:
      - Before a device gets a static IP address (C(ip) with the mode
        C(none) or no mode), ask its network whether another station holds
        that address already (an ARP probe, or the neighbour table when
        device-setup runs without C(CAP_NET_RAW)). A device whose address
        is in use fails with C(error=address_in_use) and C(holder), the
        station's MAC; nothing is sent to it. Only a station other than
        the device counts, whatever address the device itself reports.
      - C(false) sets the address all the same.
    type: bool
    default: true
  assign_range:
    description:
      - Addresses from a range for the devices given no C(ip) (and no mode
        C(dhcp) or C(bootp)), in the order of C(devices) - C(FIRST-LAST)
        such as C(192.168.10.50-192.168.10.99), or a first address with its
        network such as C(192.168.10.50/24) (then up to the network's last
        address, and its netmask unless C(netmask) is given).
      - Each such device gets the next address that no other station holds
        (the address check) and that no device of the task is given; a
        device that has an address of the range already keeps it, so a
        second run changes nothing. The mode becomes C(none) unless given.
      - Too few free addresses fail the task before any device is set
        (C(error=range_exhausted)).
    type: str
  interface:
    description: Network interfaces to use (all that qualify when left out).
    type: list
    elements: str
  timeout:
    description:
      - Seconds to wait for each answer of a device (fractions allowed, at
        most 2147); the default is device-setup's own.
      - On USB, one read attempt is made per 2 seconds.
    type: float
    default: 20
  retries:
    description: How often a silent device is asked again.
    type: int
    default: 2
  parallel:
    description: How many requests are in flight at once (device-setup's default, 64, when left out).
    type: int
  executable:
    description: The device-setup program.
    type: path
    default: device-setup
notes:
  - A device that refused the setup with an error (authentication, permission,
    parameter) kept its configuration, and does not count as changed.
  - An address, netmask or gateway given without C(ipacp) to a device whose
    mode is C(dhcp) or C(bootp) fails with C(error=not_in_effect) before
    anything is sent; the device would keep them and not use them. Give
    C(ipacp=none) to use them, or C(ipacp=dhcp) to keep DHCP and only store
    them; the result is then C(stored), with C(not_in_effect), and it counts
    as changed only for what takes effect (the mode, a password).
  - A device that stopped answering after the setup went out may have taken
    it; it counts as changed.
author:
  - Device Setup developers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Address the rack's first controller
  qd.device_setup.device_setup:
    target: "fe:00:00:42:00:01"
    login: super
    password: "{{ vault_device_password }}"
    ipacp: none
    ip: 192.168.10.21
    netmask: 255.255.255.0
    gateway: 192.168.10.254

- name: The new controllers get the next free addresses of the range
  qd.device_setup.device_setup:
    login: super
    password: "{{ vault_device_password }}"
    assign_range: 192.168.10.50/24
    gateway: 192.168.10.254
    devices:
      - target: "fe:00:00:42:00:07"
      - target: "fe:00:00:42:00:08"

- name: Every device of the site in one task
  qd.device_setup.device_setup:
    login: super
    password: "{{ vault_device_password }}"
    ipacp: none
    netmask: 255.255.255.0
    gateway: 192.168.10.254
    devices:
      - target: "fe:00:00:42:00:01"
        ip: 192.168.10.21
      - target: "USB: /dev/sg2"
        ip: 192.168.10.22
        password: "{{ vault_usb_password }}"
'''

RETURN = r'''
result:
  description: C(set), C(unchanged), C(would_change) (check mode), C(stored) (the addresses kept but not in effect, see C(not_in_effect)) or C(failed).
  returned: with C(target)
  type: str
  sample: set
config:
  description: The configuration the device reports (after the setup, if one was sent).
  returned: with C(target), when the device answered
  type: dict
  sample: {"ipacp": "none", "ip": "192.168.10.21", "netmask": "255.255.255.0", "gateway": "192.168.10.254"}
changes:
  description: Each value that differs, with C(from) and C(to); C(pw-new) when the password changes (never its value).
  returned: with C(target), when something differs
  type: dict
  sample: {"ip": {"from": "10.1.0.1", "to": "192.168.10.21"}}
new_password_accepted:
  description:
    - With C(new_password), which password the device took when it was
      first asked. C(true) - the new one - means that an earlier run set it
      already; C(password) was then not checked and may be wrong. C(false)
      means C(password) worked.
  returned: with C(target) and C(new_password), when the device answered
  type: bool
  sample: true
device_type:
  description: The device type.
  returned: with C(target), when the device answered
  type: str
  sample: Kestrel
error:
  description: The stable error word of device-setup (C(no_answer), C(auth_failed), ...).
  returned: with C(target), on failure
  type: str
  sample: auth_failed
mismatches:
  description: The values the device reports other than were sent, each with C(field), C(sent) and C(reported).
  returned: on a failed verification
  type: list
  elements: dict
not_in_effect:
  description:
    - The addresses the device keeps but does not use, for its mode is C(dhcp) or C(bootp)
      (C(result=stored)), each with C(field), C(sent) and C(reported).
  returned: with C(target), when the result is C(stored)
  type: list
  elements: dict
holder:
  description: The MAC of the station that holds the static address the device was to get (C(error=address_in_use)).
  returned: with C(target), when the address is in use
  type: str
  sample: "02:00:00:99:00:31"
address:
  description: The static address that is in use (C(error=address_in_use)).
  returned: with C(target), when the address is in use
  type: str
  sample: 10.20.1.31
devices:
  description:
    - One result per entry of C(devices), in their order, each with the keys
      of the single-device form (C(result), C(config), C(changes),
      C(device_type), C(error), C(mismatches), C(holder), C(address),
      C(new_password_accepted)) and
      C(target) as given,
      C(changed), C(failed), and C(message) on failure.
  returned: with C(devices)
  type: list
  elements: dict
  sample:
    - {"target": "fe:00:00:42:00:01", "result": "set", "changed": true, "failed": false,
       "changes": {"ip": {"from": "10.1.0.1", "to": "192.168.10.21"}},
       "config": {"ipacp": "none", "ip": "192.168.10.21", "netmask": "255.255.255.0",
                  "gateway": "192.168.10.254"}, "device_type": "Kestrel"}
failed_devices:
  description: The targets of the entries that failed, in their order.
  returned: with C(devices), on failure
  type: list
  elements: str
  sample: ["fe:00:00:42:00:02"]
summary:
  description: How many devices were C(set), C(unchanged), C(would_change) and C(failed).
  returned: with C(devices)
  type: dict
  sample: {"set": 199, "unchanged": 0, "would_change": 0, "failed": 1}
'''

import errno
import json
import os
import re

from ansible.module_utils.basic import AnsibleModule

# Option -> column of a batch row, in the order of the row.
COLUMNS = (
    ('login', 'login'),
    ('password', 'pw'),
    ('new_password', 'pw-new'),
    ('ipacp', 'ipacp'),
    ('ip', 'ip'),
    ('netmask', 'netmask'),
    ('gateway', 'gateway'),
)

# The task's values that entries of `devices` inherit.
SHARED = ('login', 'password', 'new_password', 'ipacp', 'netmask', 'gateway')

MODES = ('none', 'dhcp', 'bootp')

# The error words of a device that answered with an error code: it kept
# its configuration.
REFUSALS = ('auth_failed', 'permission_denied', 'parameter_error',
            'unknown_error')

# device-setup's own rules: six hex numbers of one or two digits joined by
# ':' or by '-' (the same all through), or the forms labels and switches
# print: twelve hex digits, or three groups of four joined by '.'.
MAC_RE = re.compile(r"[0-9A-Fa-f]{1,2}(?:(:)|-)[0-9A-Fa-f]{1,2}"
                    r"(?:(?(1):|-)[0-9A-Fa-f]{1,2}){4}")
MAC_LABEL_RE = re.compile(r"[0-9A-Fa-f]{12}|[0-9A-Fa-f]{4}(\.[0-9A-Fa-f]{4}){2}")
MAC_FORMS = ('02:00:00:42:00:01, 02-00-00-42-00-01, 020000420001 or '
             '0200.0042.0001')
USB_PREFIX = 'USB: '

# Dotted IPv4 as inet_pton reads it: four decimal numbers up to 255,
# without leading zeros.
OCTET = r'(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
IPV4_RE = re.compile(r"%s(\.%s){3}" % (OCTET, OCTET))

TIMEOUT_MAX = 2147


def seconds_text(value):
    """A number of seconds as device-setup reads it: digits, and at most six
    after a dot (repr would write 1e-05)."""
    return ('%.6f' % value).rstrip('0').rstrip('.')


class EntryError(Exception):
    """A wanted value that device-setup would refuse or that makes no sense."""


def ipv4_value(text):
    """The address as a 32-bit number, or None when it is not dotted IPv4."""
    if not IPV4_RE.fullmatch(text):
        return None
    value = 0
    for part in text.split('.'):
        value = (value << 8) | int(part)
    return value


def check_ipv4(field, text):
    if ipv4_value(text) is None:
        raise EntryError('%s: "%s" is not an IPv4 address' % (field, text))


def check_netmask(field, text):
    value = ipv4_value(text)
    if value is None:
        raise EntryError('%s: "%s" is not an IPv4 address' % (field, text))
    # Contiguous: the inverted mask plus one is a power of two.
    inverted = 0xffffffff ^ value
    if inverted & (inverted + 1):
        raise EntryError('%s: "%s" is not a contiguous subnet mask' % (field, text))


def parse_target(text):
    """('mac', canonical) or ('device', path) for a target as given."""
    if text.startswith(USB_PREFIX):
        text = text[len(USB_PREFIX):].strip()
        if not text.startswith('/'):
            raise EntryError('target: "%s%s" does not name a USB node' % (USB_PREFIX, text))
        return 'device', text
    if text.startswith('/'):
        return 'device', text
    if MAC_RE.fullmatch(text):
        return 'mac', ':'.join('%02x' % int(part, 16)
                               for part in re.split('[:-]', text))
    if MAC_LABEL_RE.fullmatch(text):
        digits = text.replace('.', '').lower()
        return 'mac', ':'.join(digits[i:i + 2] for i in range(0, 12, 2))
    raise EntryError('target: "%s" is neither a MAC address (%s) nor a USB '
                     'node (/dev/sgN, "USB: /dev/sgN")' % (text, MAC_FORMS))


def make_row(values):
    """The batch row of one device's values; raises EntryError."""
    kind, target = parse_target(values['target'])
    row = {kind: target}
    for option, column in COLUMNS:
        value = values.get(option)
        # Not given, and given empty, both mean "not sent".
        if value is None or value == '':
            continue
        if option == 'ipacp' and value not in MODES:
            raise EntryError('ipacp: "%s" is not one of %s' % (value, ', '.join(MODES)))
        if option in ('ip', 'gateway'):
            check_ipv4(option, value)
        elif option == 'netmask':
            check_netmask(option, value)
        row[column] = value
    return row


def label(index, target):
    return 'devices[%d] (%s)' % (index, target) if index is not None else target


def build_rows(module):
    """One row per device, or a failure naming the entry, field and value."""
    p = module.params
    if p['devices'] is None:
        entries = [dict((key, p[key]) for key in ('target',) + SHARED + ('ip',))]
        indexes = [None]
    else:
        entries = []
        for entry in p['devices']:
            merged = dict(entry)
            for key in SHARED:
                if merged.get(key) is None:
                    merged[key] = p[key]
            entries.append(merged)
        indexes = list(range(len(entries)))
    rows = []
    seen = {}
    holders = {}
    for index, entry in zip(indexes, entries):
        where = label(index, entry['target'])
        try:
            row = make_row(entry)
        except EntryError as e:
            module.fail_json(msg='%s: %s' % (where, e))
        key = row.get('mac') or row.get('device')
        if key in seen:
            module.fail_json(msg='%s: the same device as %s' % (where, seen[key]))
        seen[key] = where
        # One static address for two devices is a conflict the task would
        # make itself: refused before anything is sent.
        if row.get('ip') and row.get('ipacp') not in ('dhcp', 'bootp'):
            if row['ip'] in holders:
                module.fail_json(msg='%s: ip %s is given to %s too'
                                 % (where, row['ip'], holders[row['ip']]))
            holders[row['ip']] = where
        rows.append(row)
    return entries, rows


def setup_took_effect(line):
    """Whether a failed row may have changed its device.

    A device that answers a setup with an error code applies nothing; it
    then still reports what the first query read, so its config equals
    every change's "from".  device-setup's line does not say whether the
    setup or the verifying query after it was refused, hence the
    comparison.  A device that went silent after a setup went out, or
    whose verification differs, may well have taken part of it."""
    if line.get('operation') != 'setup':
        return False
    if line.get('error') not in REFUSALS:
        return True
    config = line.get('config') or {}
    for field, change in (line.get('changes') or {}).items():
        if field != 'pw-new' and config.get(field) != change.get('from'):
            return True
    return False


def diff_text(changes, side):
    lines = []
    for field in sorted(changes):
        if field == 'pw-new':
            lines.append('pw-new: %s' % ('(old)' if side == 'from' else '(new)'))
            continue
        value = changes[field].get(side)
        lines.append('%s: %s' % (field, '' if value is None else value))
    return '\n'.join(lines) + '\n'


def device_result(target, line):
    """What the module returns for one device from its batch line."""
    result = dict(
        target=target,
        result=line.get('result'),
        changes=line.get('changes', {}),
        config=line.get('config'),
        device_type=line.get('type'),
    )
    # Which of the two passwords the device took, when a new one was
    # given: a device that has the new one already takes a wrong old one
    # without a word, and reports unchanged.  A boolean, as a word could
    # be hidden in the result by a password that holds it.
    if line.get('password_accepted') in ('pw', 'pw-new'):
        result['new_password_accepted'] = line['password_accepted'] == 'pw-new'
    if line.get('result') == 'failed':
        result['failed'] = True
        result['changed'] = setup_took_effect(line)
        result['error'] = line.get('error')
        result['message'] = line.get('message')
        if 'mismatches' in line:
            result['mismatches'] = line['mismatches']
        if 'holder' in line:
            result['holder'] = line['holder']
            result['address'] = line.get('address')
    elif line.get('result') == 'stored':
        # Changed only for what takes effect: the addresses kept unused
        # are no change of the device's network.
        unused = set(m['field'] for m in line.get('not_in_effect', []))
        result['failed'] = False
        result['changed'] = any(field not in unused for field in result['changes'])
        result['not_in_effect'] = line.get('not_in_effect', [])
        result['message'] = line.get('message')
    else:
        result['failed'] = False
        result['changed'] = line.get('result') in ('set', 'would_change')
    return result


def run_batch(module, cmd, data):
    """rc, stdout, stderr of device-setup fed data on standard input.

    A device-setup that stops on a usage error closes its input before
    reading it all; the write then fails with EPIPE, and what matters is the
    message it left on standard error."""
    started = []
    try:
        return module.run_command(cmd, data=data, binary_data=True,
                                  before_communicate_callback=started.append,
                                  handle_exceptions=False)
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE or not started:
            module.fail_json(msg='device-setup could not be run: %s' % e,
                             cmd=cmd[:1] + ['--batch', '-', '...'])
        process = started[0]
        try:
            process.stdin.close()
        except (IOError, OSError):
            pass
        process.wait()
        for stream in (process.stdout, process.stderr):
            os.set_blocking(stream.fileno(), True)
        out = process.stdout.read()
        err = process.stderr.read()
        return (process.returncode, out.decode('utf-8', 'replace'),
                err.decode('utf-8', 'replace'))


def give_range(module, cmd, rows):
    """The addresses of the range for the rows without one, from
    device-setup's plan (a dry run that sets nothing), into the rows."""
    plan_cmd = [word for word in cmd if word != '--dry-run']
    plan_cmd += ['--assign-range', module.params['assign_range'], '--dry-run']
    data = ''.join(json.dumps(row) + '\n' for row in rows)
    rc, out, err = run_batch(module, plan_cmd, data)
    plan = []
    problem = None
    for text in out.splitlines():
        try:
            value = json.loads(text)
        except ValueError:
            continue
        if not isinstance(value, dict):
            continue
        if value.get('ok') is False:
            problem = value
        elif 'mac' in value or 'device' in value:
            plan.append(value)
    if problem or rc != 0 or len(plan) != len(rows):
        module.fail_json(msg='assign_range: %s'
                         % ((problem or {}).get('message') or err.strip() or 'status %d' % rc),
                         error=(problem or {}).get('error'), rc=rc,
                         cmd=plan_cmd[:1] + ['--batch', '-', '...'])
    for row, planned in zip(rows, plan):
        for column in ('ipacp', 'ip', 'netmask', 'gateway'):
            if planned.get(column) and not row.get(column):
                row[column] = planned[column]


def main():
    # What one device is given: the same at the top and in each entry.
    device_options = dict(
        login=dict(type='str'),
        password=dict(type='str', no_log=True),
        new_password=dict(type='str', no_log=True),
        ipacp=dict(type='str'),
        ip=dict(type='str'),
        netmask=dict(type='str'),
        gateway=dict(type='str'),
    )
    entry_options = dict(target=dict(type='str', required=True), **device_options)
    module = AnsibleModule(
        argument_spec=dict(
            target=dict(type='str'),
            devices=dict(type='list', elements='dict', options=entry_options),
            interface=dict(type='list', elements='str'),
            address_check=dict(type='bool', default=True),
            broadcast=dict(type='bool', default=False),
            assign_range=dict(type='str'),
            timeout=dict(type='float', default=20),
            retries=dict(type='int', default=2),
            parallel=dict(type='int'),
            executable=dict(type='path', default='device-setup'),
            **device_options
        ),
        mutually_exclusive=[('target', 'devices'), ('ip', 'devices')],
        required_one_of=[('target', 'devices')],
        supports_check_mode=True,
    )
    p = module.params
    if not 0 < p['timeout'] <= TIMEOUT_MAX:
        module.fail_json(msg='timeout: %s is not a number of seconds above 0 '
                             'and at most %d' % (p['timeout'], TIMEOUT_MAX))
    entries, rows = build_rows(module)
    single = p['devices'] is None
    if not rows:
        module.exit_json(changed=False, devices=[],
                         summary=dict(set=0, unchanged=0, would_change=0, failed=0))

    executable = module.get_bin_path(p['executable'], required=True)
    cmd = [executable, '--batch', '-', '--json',
           '--timeout', seconds_text(p['timeout']), '--retries', str(p['retries'])]
    if p['parallel'] is not None:
        cmd += ['--parallel', str(p['parallel'])]
    for name in p['interface'] or []:
        cmd += ['--interface', name]
    if not p['address_check']:
        cmd.append('--no-address-check')
    if p['broadcast']:
        cmd.append('--broadcast')
    if module.check_mode:
        cmd.append('--dry-run')

    if p['assign_range']:
        give_range(module, cmd, rows)

    # JSON Lines, one row per device; the passwords travel only here.
    data = ''.join(json.dumps(row) + '\n' for row in rows)
    rc, out, err = run_batch(module, cmd, data)
    lines = {}
    problem = None
    for text in out.splitlines():
        try:
            value = json.loads(text)
        except ValueError:
            continue
        if not isinstance(value, dict):
            continue
        if 'row' in value:
            lines[value['row']] = value
        elif value.get('ok') is False:
            problem = value.get('message')
    if len(lines) != len(rows):
        module.fail_json(msg='device-setup failed: %s'
                         % (err.strip() or problem or out.strip() or 'status %d' % rc),
                         rc=rc, cmd=cmd[:1] + ['--batch', '-', '...'])

    results = [device_result(entry['target'], lines[number])
               for number, entry in enumerate(entries, start=1)]
    diffs = [dict(before=diff_text(r['changes'], 'from'),
                  after=diff_text(r['changes'], 'to'),
                  before_header=r['target'], after_header=r['target'])
             for r in results if r['changes'] and r['changed']]
    changed = any(r['changed'] for r in results)
    failed = [r for r in results if r['failed']]
    for r in results:
        if r['result'] == 'stored':
            module.warn('%s: %s' % (r['target'], r['message']))

    if single:
        response = dict(results[0])
        for key in ('target', 'failed', 'changed', 'message'):
            response.pop(key, None)
        if failed:
            module.fail_json(msg='%s: %s' % (p['target'], results[0]['message']),
                             changed=changed, **response)
        if diffs and module._diff:
            response['diff'] = diffs[0]
        module.exit_json(changed=changed, **response)

    summary = dict(set=0, unchanged=0, would_change=0, failed=0)
    for r in results:
        summary[r['result']] = summary.get(r['result'], 0) + 1
    response = dict(devices=results, summary=summary)
    if diffs and module._diff:
        response['diff'] = diffs
    if failed:
        names = ', '.join('%s (%s)' % (r['target'], r['error']) for r in failed)
        module.fail_json(msg='%d of %d devices failed: %s' % (len(failed), len(results), names),
                         changed=changed,
                         failed_devices=[r['target'] for r in failed], **response)
    module.exit_json(changed=changed, **response)


if __name__ == '__main__':
    main()
