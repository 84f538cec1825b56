#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Device Setup developers
# SPDX-License-Identifier: GPL-2.0-or-later
#
# Lists the setup devices the host can reach, through
# `device-setup --scan --json`.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: device_scan_info
short_description: List the remote-management devices a host can reach
description:
  - Runs C(device-setup --scan) on the managed host and returns every device
    that answered (network and USB), so that a play can loop over them.
  - Needs no credentials and changes nothing.
  - Each device's C(target) is what M(qd.device_setup.device_setup) takes as
    its C(target), for both kinds.
  - Its earlier name C(qd.device_setup.device_scan) still works.
version_added: "1.3.0"
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: It only ever reads.
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
options:
  interface:
    description: Network interfaces to scan (all that qualify when left out).
    type: list
    elements: str
  executable:
    description: The device-setup program.
    type: path
    default: device-setup
author:
  - Device Setup developers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Find the devices of this site
  qd.device_setup.device_scan_info:
  register: found

- name: Show them
  ansible.builtin.debug:
    msg: "{{ item.target }} ({{ item.type }})"
  loop: "{{ found.devices }}"
'''

RETURN = r'''
devices:
  description:
    - One entry per device, as device-setup --scan --json lists it.
    - A device on USB has the MAC address its answer carries (C(mac)), the
      one on its label, beside its node (C(device)).
  returned: always
  type: list
  elements: dict
  sample:
    - {"target": "fe:00:00:45:00:01", "kind": "network", "mac": "fe:00:00:45:00:01",
       "interface": "eth1", "address": "10.1.0.1", "type": "KX-8/KX-16"}
    - {"target": "USB: /dev/sg2", "kind": "usb", "device": "/dev/sg2",
       "mac": "fe:00:00:45:00:09", "type": "Unknown"}
'''

import json

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(
        argument_spec=dict(
            interface=dict(type='list', elements='str'),
            executable=dict(type='path', default='device-setup'),
        ),
        supports_check_mode=True,
    )
    executable = module.get_bin_path(module.params['executable'], required=True)
    cmd = [executable, '--scan', '--json']
    for name in module.params['interface'] or []:
        cmd += ['--interface', name]
    rc, out, err = module.run_command(cmd)
    devices = []
    for line in out.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            module.fail_json(msg='device-setup printed something that is not JSON: %s' % line,
                             rc=rc)
        if isinstance(value, dict) and 'dropped' in value:
            # The host lost answers: the list may be short.
            module.warn('device-setup --scan: answers were dropped: %s'
                        % json.dumps(value['dropped'], sort_keys=True))
        elif isinstance(value, dict) and value.get('ok', True) and 'error' not in value:
            devices.append(value)
        elif isinstance(value, dict):
            module.fail_json(msg='device-setup --scan: %s' % value.get('message'),
                             error=value.get('error'), rc=rc)
    # Status 3 with nothing listed: no device answered, which a scan may
    # well find.
    if rc != 0 and not (rc == 3 and not devices):
        module.fail_json(msg='device-setup --scan failed: %s' % err.strip(), rc=rc,
                         devices=devices)
    module.exit_json(changed=False, devices=devices)


if __name__ == '__main__':
    main()
