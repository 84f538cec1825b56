#!/usr/bin/python
# -*- coding: utf-8 -*-
# Brings one remote-management device to a wanted network configuration
# through `device-setup --batch - --json` on the host where it runs.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: device_setup
short_description: Give a remote-management device its network configuration
description:
  - Queries the device, compares its configuration with the wanted one and
    sends a setup only when something differs; a device that already has
    every wanted value is left alone (C(changed=false)).
  - Every setup is verified by querying the device again and comparing what
    was sent with what it reports.
  - Runs C(device-setup) on the managed host, which must be inside the
    device's network (the setup protocol is a broadcast that does not cross
    routers). The passwords reach it through a pipe, never its command line.
  - In check mode the device is only queried, and the difference is
    reported.
version_added: "1.2.3"
options:
  target:
    description:
      - The device's MAC address (C(02:00:00:42:00:01)), or the path of a USB
        device's SCSI generic node (C(/dev/sg2)).
    type: str
    required: true
  login:
    description: The super user login.
    type: str
  password:
    description: The super user password.
    type: str
  new_password:
    description:
      - A new super user password. Once the device takes it, later runs
        find the old password refused and the new one accepted, and report
        no change.
    type: str
  ipacp:
    description: IP auto configuration.
    type: str
    choices: [none, dhcp, bootp]
  ip:
    description: The IP address (not compared while the mode is dhcp or bootp).
    type: str
  netmask:
    description: The subnet mask.
    type: str
  gateway:
    description: The default gateway.
    type: str
  interface:
    description: Network interfaces to use (all that qualify when left out).
    type: list
    elements: str
  timeout:
    description: Seconds to wait for each answer of the device.
    type: int
    default: 5
  retries:
    description: How often a silent device is asked again.
    type: int
    default: 2
  executable:
    description: The device-setup program.
    type: path
    default: device-setup
notes:
  - Supports C(check_mode) and C(diff).
author:
  - Device Setup developers
'''

EXAMPLES = r'''
- name: Address the rack's first controller
  qd.device_setup.device_setup:
    target: "02:00:00:42:00:01"
    login: root
    password: "{{ vault_device_password }}"
    ipacp: none
    ip: 192.168.10.21
    netmask: 255.255.255.0
    gateway: 192.168.10.254
'''

RETURN = r'''
result:
  description: C(set), C(unchanged), C(would_change) (check mode) or C(failed).
  returned: always
  type: str
config:
  description: The configuration the device reports (after the setup, if one was sent).
  returned: when the device answered
  type: dict
  sample: {"ipacp": "none", "ip": "192.168.10.21", "netmask": "255.255.255.0", "gateway": "192.168.10.254"}
changes:
  description: Each value that differs, with C(from) and C(to); C(pw-new) when the password changes (never its value).
  returned: when something differs
  type: dict
device_type:
  description: The device type.
  returned: when the device answered
  type: str
error:
  description: The stable error word of device-setup (C(no_answer), C(auth_failed), ...).
  returned: on failure
  type: str
'''

import json

from ansible.module_utils.basic import AnsibleModule

# Module option -> column of the batch row.
COLUMNS = (
    ('login', 'login'),
    ('password', 'pw'),
    ('new_password', 'pw-new'),
    ('ipacp', 'ipacp'),
    ('ip', 'ip'),
    ('netmask', 'netmask'),
    ('gateway', 'gateway'),
)


def diff_text(changes, side):
    lines = []
    for field in sorted(changes):
        if field == 'pw-new':
            lines.append('pw-new: %s' % ('(old)' if side == 'from' else '(new)'))
            continue
        value = changes[field].get(side)
        lines.append('%s: %s' % (field, '' if value is None else value))
    return '\n'.join(lines) + '\n'


def main():
    module = AnsibleModule(
        argument_spec=dict(
            target=dict(type='str', required=True),
            login=dict(type='str'),
            password=dict(type='str', no_log=True),
            new_password=dict(type='str', no_log=True),
            ipacp=dict(type='str', choices=['none', 'dhcp', 'bootp']),
            ip=dict(type='str'),
            netmask=dict(type='str'),
            gateway=dict(type='str'),
            interface=dict(type='list', elements='str'),
            timeout=dict(type='int', default=5),
            retries=dict(type='int', default=2),
            executable=dict(type='path', default='device-setup'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    target = p['target']
    row = {'device' if target.startswith('/') else 'mac': target}
    for option, column in COLUMNS:
        if p[option] is not None:
            row[column] = p[option]

    executable = module.get_bin_path(p['executable'], required=True)
    cmd = [executable, '--batch', '-', '--json',
           '--timeout', str(p['timeout']), '--retries', str(p['retries'])]
    for name in p['interface'] or []:
        cmd += ['--interface', name]
    if module.check_mode:
        cmd.append('--dry-run')

    # The row, passwords included, goes through standard input.
    rc, out, err = module.run_command(cmd, data=json.dumps(row),
                                      binary_data=True)
    result = None
    for line in out.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict) and 'row' in value:
            result = value
    if result is None:
        module.fail_json(msg='device-setup failed: %s' % (err.strip() or out.strip()),
                         rc=rc, cmd=cmd[:1] + ['--batch', '-', '...'])

    changes = result.get('changes', {})
    outcome = result.get('result')
    response = dict(
        result=outcome,
        changes=changes,
        config=result.get('config'),
        device_type=result.get('type'),
    )
    if outcome == 'failed':
        response['error'] = result.get('error')
        if 'mismatches' in result:
            response['mismatches'] = result['mismatches']
        # A setup that went out may have changed the device even though
        # the row failed.
        module.fail_json(msg='%s: %s' % (target, result.get('message')),
                         changed=result.get('operation') == 'setup',
                         **response)

    changed = outcome in ('set', 'would_change')
    if changed and module._diff:
        response['diff'] = dict(before=diff_text(changes, 'from'),
                                after=diff_text(changes, 'to'),
                                before_header=target, after_header=target)
    module.exit_json(changed=changed, **response)


if __name__ == '__main__':
    main()
