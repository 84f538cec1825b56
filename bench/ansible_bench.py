#!/usr/bin/env python3
"""What a play of the qd.device_setup collection costs against one
`device-setup --batch` of the same rows over SSH, and what each setting the
collection's README recommends for a fleet is worth.

    bench/ansible_bench.py BUILD_DIR [ROUNDS]

The world is tests/ansible/sites_test.py's (a controller, two site hosts
with Debian's sshd, 200 simulated devices per site, all in private
namespaces the script makes itself).  Each round runs, one after the
other, a batch over SSH and one play of each kind below, a batch between
every two plays; a play's ratio is its time against the mean of the two
batches beside it, and the figures are the medians over the rounds.
Every play connects anew, as the batch does; every devices play has the
same work as the batch (each device is set, the batch sets it back).

  recommended          site_devices.yml as the tests run it: no facts,
                       the interpreter named, pipelining
  without pipelining   the same with -e ansible_pipelining=false
  interpreter found    the same without ansible_python_interpreter
  facts gathered       the same with gather_facts: true
  ssh without -C       Ansible's ssh_args without compression
  one ping             ping.yml, Ansible's own share of a play
  no tasks             no_tasks.yml, ansible-playbook alone
"""

import json
import os
import statistics
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'ansible'))
import sites_test  # noqa: E402


def main():
    if os.environ.get('QD_ANSIBLE_WORLD') != '1':
        os.environ['QD_ANSIBLE_WORLD'] = '1'
        os.execvp('unshare', ['unshare', '--net', '--mount',
                              '--propagation', 'private', '--',
                              sys.executable] + sys.argv)
    sites_test.BIN = os.path.join(os.path.abspath(sys.argv[1]), 'bin')
    sites_test.SOURCE = SOURCE
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    world = sites_test.World()
    try:
        world.start_many()
        run(world, rounds)
    finally:
        world.close()


def run(world, rounds):
    inventory = world.inventory('many.json', {})
    with open(inventory) as f:
        data = json.load(f)
    del data['all']['vars']['ansible_python_interpreter']
    found = os.path.join(world.dir, 'found.json')
    with open(found, 'w') as f:
        json.dump(data, f)
    with open(os.path.join(SOURCE, 'tests', 'ansible',
                           'site_devices.yml')) as f:
        play = f.read()
    facts = os.path.join(world.dir, 'facts.yml')
    with open(facts, 'w') as f:
        f.write(play.replace('gather_facts: false', 'gather_facts: true'))

    devices = 'site_devices.yml'
    kinds = [
        # name, inventory, play, extra arguments, environment
        ('recommended', inventory, devices, [], {}),
        ('without pipelining', inventory, devices,
         ['-e', 'ansible_pipelining=false'], {}),
        ('interpreter found', found, devices, [], {}),
        ('facts gathered', inventory, facts, [], {}),
        ('ssh without -C', inventory, devices, [],
         {'ANSIBLE_SSH_ARGS': '-o ControlMaster=auto -o ControlPersist=60s'}),
        ('one ping', inventory, 'ping.yml', [], {}),
        ('no tasks', inventory, 'no_tasks.yml', [], {}),
    ]
    # Every batch and every devices play brings each device to the other
    # of two masks, so that each has the same work (query, setup, verify).
    masks = ['255.255.0.0', '255.255.255.0']
    state = {'mask': None}

    def batch():
        mask = masks[0] if state['mask'] != masks[0] else masks[1]
        rows = {site: [{'mac': e['target'], 'login': 'root',
                        'pw': e.get('password', 'secret'), 'ipacp': 'none',
                        'ip': e['ip'], 'netmask': mask,
                        'gateway': sites_test.SITES[site][1] + '.254'}
                       for e in world.many_entries(site)]
                for site in sites_test.SITES}
        seconds, summaries = world.batch_over_ssh(rows)
        state['mask'] = mask
        for site, summary in summaries.items():
            if summary != [{'rows': sites_test.MANY, 'set': sites_test.MANY,
                            'unchanged': 0, 'would_change': 0, 'failed': 0}]:
                raise SystemExit('the batch at %s: %s' % (site, summary))
        return seconds

    batches, seconds, ratios = [], {}, {}
    loads = [os.getloadavg()[0]]
    before = batch()
    batches.append(before)
    for number in range(rounds):
        for name, inv, book, extra, env in kinds:
            mask = masks[0] if state['mask'] != masks[0] else masks[1]
            world.close_connections()
            status, report = world.playbook(
                inv, '-e', 'netmask=' + mask, *extra, play=book, env=env)
            took = world.last_seconds
            if status != 0:
                raise SystemExit('%s: %s'
                                 % (name, json.dumps(report['stats'])))
            if book in (devices, facts):
                for site in sites_test.SITES:
                    result = sites_test.task_result(
                        report, 'set up every device of the site', site)
                    if result['summary']['set'] != sites_test.MANY:
                        raise SystemExit('%s at %s: %s'
                                         % (name, site, result['summary']))
                state['mask'] = mask
            after = batch()
            batches.append(after)
            seconds.setdefault(name, []).append(took)
            ratios.setdefault(name, []).append(took / ((before + after) / 2))
            before = after
        loads.append(os.getloadavg()[0])
        print('round %d of %d, load %.2f' % (number + 1, rounds, loads[-1]),
              file=sys.stderr)

    print('%d devices at each of %d sites over SSH, %d rounds, load %s'
          % (sites_test.MANY, len(sites_test.SITES), rounds,
             ' '.join('%.2f' % load for load in loads)))
    print('  %-22s %6.2f s (median of %d)'
          % ('one --batch per site', statistics.median(batches), len(batches)))
    for name, *_ in kinds:
        print('  %-22s %6.2f s %5.2fx the batch (ratios %s)'
              % (name, statistics.median(seconds[name]),
                 statistics.median(ratios[name]),
                 ' '.join('%.2f' % r for r in ratios[name])))


if __name__ == '__main__':
    main()
