#!/usr/bin/env python3
"""The Ansible collection deployed for real: a controller and two sites.

The test builds its own world in private namespaces (it re-runs itself
under `unshare --net --mount` first, and keeps its namespace names in a
private /run/netns):

    controller (this process)
      |- veth 10.77.1.0/24 - site-a: sshd, device-setup
      |                        |- veth 192.168.11.0/24 - dev-a: device-sim
      `- veth 10.77.2.0/24 - site-b: sshd, device-setup
                               `- veth 192.168.12.0/24 - dev-b: device-sim

Each sshd is Debian's, started here with a throw-away host key and one
authorized throw-away client key.  ansible-playbook runs on the controller
and reaches the sites over SSH, as a real deployment would; the modules run
device-setup on the site hosts.  The collection is the artifact that
ansible-galaxy builds, installed on the controller into a scratch path.

The first tests run site.yml, a play written before the module took many
devices at once: a scan under the module's old name, then one task per
device.  The later ones give each site a second simulator with MANY
devices and set them all with one task (site_devices.yml), timed against
one `device-setup --batch` of the same rows over SSH; the figures are
printed.

    sites_test.py BUILD_BIN_DIR SOURCE_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = SOURCE = None
MANY = 200          # devices per site for the one-task play
LOGIN = 'super'     # device-sim's default credentials: a Kestrel's, as the
PASSWORD = 'tovu'   # device information window lists them
SITES = {
    # name: (site subnet, device subnet, devices as device-sim specs)
    'site-a': ('10.77.1', '192.168.11', [
        ('02:00:00:42:00:01', '10.1.0.1'),
        ('02:00:00:42:00:02', '10.1.0.2'),
        ('02:00:00:42:00:03', '10.1.0.3'),
    ]),
    'site-b': ('10.77.2', '192.168.12', [
        ('02:00:00:45:00:01', '10.1.0.1'),
        ('02:00:00:45:00:02', '10.1.0.2'),
    ]),
}


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          **kwargs)


def netns(name, *args, **kwargs):
    return sh('ip', 'netns', 'exec', name, *args, **kwargs)


class World:
    """Namespaces, links, sshd and device-sim of both sites."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='qd-ansible-')
        self.processes = []
        sh('ip', 'link', 'set', 'lo', 'up')
        os.makedirs('/run/netns', exist_ok=True)
        sh('mount', '-t', 'tmpfs', 'qd-netns', '/run/netns')
        os.makedirs('/run/sshd', exist_ok=True)   # sshd's own empty dir
        # The site hosts' login shell reads the super user's ~/.bashrc for
        # every command over SSH; whatever this machine keeps there (slow
        # version managers) is no part of a site host.  Hidden in this
        # mount namespace only.
        home_rc = os.path.expanduser('~/.bashrc')
        if os.path.exists(home_rc):
            empty = os.path.join(self.dir, 'bashrc')
            open(empty, 'w').close()
            sh('mount', '--bind', empty, home_rc)
        key = os.path.join(self.dir, 'client_key')
        sh('ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', key)
        self.client_key = key
        self.collections = self.install_collection()
        self.many = {}      # site -> [(mac, password)] of the second simulator
        for index, (site, (subnet, dev_subnet, devices)) in \
                enumerate(sorted(SITES.items()), start=1):
            self.build_site(index, site, subnet, dev_subnet, devices)

    def build_site(self, index, site, subnet, dev_subnet, devices):
        dev = 'dev-' + site[-1]
        sh('ip', 'netns', 'add', site)
        sh('ip', 'netns', 'add', dev)
        here, there = 'c%d' % index, 'up%d' % index
        sh('ip', 'link', 'add', here, 'type', 'veth', 'peer', 'name', there,
           'netns', site)
        sh('ip', 'addr', 'add', subnet + '.1/24', 'dev', here)
        sh('ip', 'link', 'set', here, 'up')
        sh('ip', '-n', site, 'link', 'set', 'lo', 'up')
        sh('ip', '-n', site, 'addr', 'add', subnet + '.2/24', 'dev', there)
        sh('ip', '-n', site, 'link', 'set', there, 'up')
        sh('ip', '-n', site, 'link', 'add', 'lan', 'type', 'veth', 'peer',
           'name', 'lan0', 'netns', dev)
        sh('ip', '-n', site, 'addr', 'add', dev_subnet + '.1/24', 'dev', 'lan')
        sh('ip', '-n', site, 'link', 'set', 'lan', 'up')
        # The broadcast leaves by the default route: into the devices' LAN.
        sh('ip', '-n', site, 'route', 'add', 'default', 'via',
           dev_subnet + '.2', 'dev', 'lan')
        sh('ip', '-n', dev, 'link', 'set', 'lo', 'up')
        sh('ip', '-n', dev, 'addr', 'add', dev_subnet + '.2/24', 'dev', 'lan0')
        sh('ip', '-n', dev, 'link', 'set', 'lan0', 'up')

        log = self.sim_log(site)
        ready = os.path.join(self.dir, site + '.ready')
        args = ['ip', 'netns', 'exec', dev, os.path.join(BIN, 'device-sim'),
                '--log', log, '--ready', ready]
        for mac, ip in devices:
            args += ['--device', 'mac=%s,ip=%s' % (mac, ip)]
        self.start(args)
        self.wait_for(ready)

        host_key = os.path.join(self.dir, site + '_host_key')
        sh('ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', host_key)
        authorized = os.path.join(self.dir, 'authorized_keys')
        shutil.copy(self.client_key + '.pub', authorized)
        config = os.path.join(self.dir, site + '_sshd_config')
        with open(config, 'w') as f:
            f.write('\n'.join([
                'ListenAddress %s.2' % subnet,
                'Port 22',
                'HostKey ' + host_key,
                'PidFile ' + os.path.join(self.dir, site + '_sshd.pid'),
                'AuthorizedKeysFile ' + authorized,
                'PermitRootLogin prohibit-password',
                'PasswordAuthentication no',
                'KbdInteractiveAuthentication no',
                'UsePAM no',
                'StrictModes no',
                'Subsystem sftp /usr/lib/openssh/sftp-server',
                '']))
        self.start(['ip', 'netns', 'exec', site, '/usr/sbin/sshd', '-D', '-e',
                    '-f', config], name=site + '_sshd')
        self.wait_for_port(subnet + '.2', 22)

    def install_collection(self):
        """The collection as users get it: built, then installed."""
        built = os.path.join(self.dir, 'built')
        sh('ansible-galaxy', 'collection', 'build', '--output-path', built,
           os.path.join(SOURCE, 'ansible', 'collections', 'ansible_collections',
                        'qd', 'device_setup'))
        tarball, = [os.path.join(built, name) for name in os.listdir(built)]
        path = os.path.join(self.dir, 'collections')
        sh('ansible-galaxy', 'collection', 'install', tarball, '-p', path)
        return path

    def start_many(self):
        """A second simulator per site: one device with a password of its
        own, then MANY - 1 with generated MACs (numbered on from it)."""
        if self.many:
            return
        for index, (site, (_, dev_subnet, _)) in \
                enumerate(sorted(SITES.items()), start=1):
            first = 1000 * index
            own = '02:00:00:44:00:%02x' % index
            ready = os.path.join(self.dir, site + '.many.ready')
            self.start(['ip', 'netns', 'exec', 'dev-' + site[-1],
                        os.path.join(BIN, 'device-sim'),
                        '--log', self.sim_log(site, 'many'), '--ready', ready,
                        '--first', str(first),
                        '--device', 'mac=%s,supw=other' % own,
                        '--count', str(MANY - 1)])
            self.wait_for(ready)
            self.many[site] = [(own, 'other')] + [
                ('fe:00:00:42:%02x:%02x' % (k >> 8, k & 255), PASSWORD)
                for k in range(first + 1, first + MANY)]

    def sim_log(self, site, which='few'):
        name = site + ('.sim.log' if which == 'few' else '.many.log')
        return os.path.join(self.dir, name)

    def start(self, args, name=None):
        with open(os.path.join(self.dir, (name or 'proc') + '.out'), 'w') as out:
            self.processes.append(subprocess.Popen(args, stdout=out,
                                                   stderr=subprocess.STDOUT))

    @staticmethod
    def wait_for(path, seconds=10):
        end = time.time() + seconds
        while not os.path.exists(path):
            if time.time() > end:
                raise RuntimeError('not ready: ' + path)
            time.sleep(0.02)

    @staticmethod
    def wait_for_port(address, port, seconds=10):
        import socket
        end = time.time() + seconds
        while True:
            try:
                socket.create_connection((address, port), timeout=1).close()
                return
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.05)

    def query(self, site, mac, password=PASSWORD):
        """The device's settings as device-setup on the site host reads them."""
        out = netns(site, os.path.join(BIN, 'device-setup'), '--mac', mac,
                    '--login', LOGIN, '--pw', password).stdout
        values = {}
        for line in out.splitlines():
            key, _, value = line.partition(': ')
            values[key] = value
        return values

    def setups_received(self, site, which='few'):
        """How many setup requests (code 1) the site's devices received."""
        with open(self.sim_log(site, which)) as f:
            return sum(1 for line in f
                       if line.startswith('rx ') and ' code=1 ' in line)

    def inventory(self, name, passwords, unplugged=None, wrong=None,
                  plans=None, ranges=None):
        """unplugged: site -> a MAC wanted there that nothing answers for;
        wrong: site -> how many of its many devices get a wrong password
        of their own; plans: site -> its address_plan (MAC -> address);
        ranges: site -> (address_range, the MACs of new_devices)."""
        path = os.path.join(self.dir, name)
        hosts = {}
        for site, (subnet, dev_subnet, devices) in sorted(SITES.items()):
            wanted = [mac for mac, _ in devices]
            if unplugged and site in unplugged:
                wanted.append(unplugged[site])
            hosts[site] = {
                'ansible_host': subnet + '.2',
                'device_password': passwords.get(site, PASSWORD),
                'netmask': '255.255.255.0',
                'gateway': dev_subnet + '.254',
                'devices': [{'mac': mac, 'ip': '%s.%d' % (dev_subnet, 20 + i)}
                            for i, mac in enumerate(wanted, start=1)],
                'many': self.many_entries(site, (wrong or {}).get(site, 0)),
                'address_plan': (plans or {}).get(site, {}),
            }
            if ranges and site in ranges:
                hosts[site]['address_range'] = ranges[site][0]
                hosts[site]['new_devices'] = [{'target': mac} for mac in ranges[site][1]]
        data = {'all': {'children': {'sites': {'hosts': hosts}}, 'vars': {
            'ansible_user': 'root',
            'ansible_ssh_private_key_file': self.client_key,
            'ansible_ssh_common_args': '-o StrictHostKeyChecking=no '
                                       '-o UserKnownHostsFile=/dev/null',
            'ansible_python_interpreter': '/usr/bin/python3',
            'device_setup': os.path.join(BIN, 'device-setup'),
        }}}
        with open(path, 'w') as f:
            json.dump(data, f)
        return path

    def many_entries(self, site, wrong=0):
        """The devices entries of site_devices.yml: the device with a
        password of its own carries it; the last `wrong` ones carry a wrong
        one."""
        entries = []
        for number, (mac, password) in enumerate(self.many.get(site, [])):
            entry = {'target': mac, 'ip': many_ip(site, number)}
            if password != PASSWORD:
                entry['password'] = password
            if number >= len(self.many[site]) - wrong:
                entry['password'] = 'wrong'
            entries.append(entry)
        return entries

    def batch_over_ssh(self, rows):
        """One `device-setup --batch - --json` per site over SSH, the sites
        side by side as Ansible runs them: (seconds, site -> summary).
        Each ssh gets its rows in a thread of its own: fed one after the
        other, the second site's device-setup would wait for its input
        until the first had finished."""
        started = time.monotonic()
        runs = {}
        for site, site_rows in rows.items():
            subnet = SITES[site][0]
            runs[site] = subprocess.Popen(
                ['ssh', '-i', self.client_key, '-o', 'StrictHostKeyChecking=no',
                 '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
                 '-o', 'BatchMode=yes', 'root@%s.2' % subnet,
                 os.path.join(BIN, 'device-setup'), '--batch', '-', '--json',
                 '--timeout', '2'],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
        outputs = {}

        def feed(site):
            outputs[site] = runs[site].communicate(
                ''.join(json.dumps(r) + '\n' for r in rows[site]))
        threads = [threading.Thread(target=feed, args=(site,))
                   for site in runs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        seconds = time.monotonic() - started
        summaries = {}
        for site, (out, err) in outputs.items():
            lines = [json.loads(line) for line in out.splitlines()]
            summaries[site] = [line['summary'] for line in lines
                               if 'summary' in line] or err
        return seconds, summaries

    def control_paths(self):
        return os.path.join(self.dir, 'cp')

    def close_connections(self):
        """Ends the SSH connections Ansible keeps open between runs
        (ControlPersist), so that the next play connects anew, as the
        batch over SSH does."""
        if not os.path.isdir(self.control_paths()):
            return
        for name in os.listdir(self.control_paths()):
            path = os.path.join(self.control_paths(), name)
            subprocess.run(['ssh', '-O', 'exit', '-o', 'ControlPath=' + path,
                            'site'], capture_output=True)

    def playbook(self, inventory, *extra, play='site.yml', env=None):
        env = dict(os.environ, **(env or {}))
        env.update({
            'ANSIBLE_COLLECTIONS_PATH': self.collections,
            'ANSIBLE_STDOUT_CALLBACK': 'qd_report',
            'ANSIBLE_CALLBACK_PLUGINS': os.path.join(SOURCE, 'tests', 'ansible',
                                                     'callback_plugins'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(self.dir, 'ansible-local'),
            'ANSIBLE_REMOTE_TEMP': os.path.join(self.dir, 'ansible-remote'),
            'ANSIBLE_SSH_CONTROL_PATH_DIR': self.control_paths(),
            'ANSIBLE_HOST_KEY_CHECKING': 'False',
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_RETRY_FILES_ENABLED': 'False',
        })
        started = time.monotonic()
        run = subprocess.run(
            ['ansible-playbook', '-i', inventory,
             os.path.join(SOURCE, 'tests', 'ansible', play)] + list(extra),
            capture_output=True, text=True, env=env, timeout=600)
        self.last_seconds = time.monotonic() - started
        try:
            report = json.loads(run.stdout)
        except ValueError:
            raise AssertionError('ansible-playbook printed no JSON:\n%s\n%s'
                                 % (run.stdout, run.stderr))
        return run.returncode, report

    def close(self):
        self.close_connections()
        for p in reversed(self.processes):
            p.terminate()
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def many_ip(site, number):
    """The address the one-task play gives a site's many devices."""
    return '172.%d.%d.%d' % (15 + int(site == 'site-b'), number // 250,
                             number % 250 + 1)


def task_result(report, name, host):
    """What the task called name gave on host (None: it did not run there)."""
    for play in report['plays']:
        for task in play['tasks']:
            if task['task']['name'] == name:
                return task['hosts'].get(host)
    raise AssertionError('no task %r in the report' % name)


def item_results(report, host):
    """The results of the setup task's loop items on host."""
    return task_result(report, 'give every device of the site its address',
                       host)['results']


class Sites(unittest.TestCase):
    """One deployment, run in order: first run, second run, check mode,
    a wrong password at one site, a wanted device missing at one site."""

    @classmethod
    def setUpClass(cls):
        cls.world = World()
        cls.inventory = cls.world.inventory('inventory.json', {})

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def wanted(self, site):
        subnet, dev_subnet, devices = SITES[site]
        return [(mac, '%s.%d' % (dev_subnet, 20 + i))
                for i, (mac, _) in enumerate(devices, start=1)]

    def test_1_first_run_configures_every_device_of_both_sites(self):
        status, report = self.world.playbook(self.inventory)
        self.assertEqual(status, 0, json.dumps(report['stats']))
        for site in SITES:
            self.assertEqual(report['stats'][site]['failures'], 0)
            self.assertEqual(report['stats'][site]['changed'], 1)
            results = item_results(report, site)
            self.assertEqual([r['result'] for r in results],
                             ['set'] * len(SITES[site][2]))
            for r in results:
                self.assertTrue(r['changed'])
                self.assertIn('ip', r['changes'])
            for mac, ip in self.wanted(site):
                now = self.world.query(site, mac)
                self.assertEqual(now['IP address'], ip, mac)
                self.assertEqual(now['Subnet mask'], '255.255.255.0', mac)
                self.assertEqual(now['Gateway'], SITES[site][1] + '.254', mac)
        # The scan that came first listed exactly the site's own devices,
        # each on the link to the devices' LAN, from the simulator's host.
        for site, (_, dev_subnet, devices) in SITES.items():
            found = task_result(report, 'find the devices of the site',
                                site)['devices']
            self.assertEqual(sorted(d['mac'] for d in found),
                             sorted(mac for mac, _ in devices))
            for d in found:
                self.assertEqual((d['kind'], d['interface'], d['address']),
                                 ('network', 'lan', dev_subnet + '.2'), d)
        # The password was never on a command line: the JSON report shows
        # it hidden, and the module gave it to device-setup through a pipe.
        self.assertNotIn(PASSWORD, json.dumps(item_results(report, 'site-a')))

    def test_2_second_run_changes_nothing(self):
        before = {site: self.world.setups_received(site) for site in SITES}
        status, report = self.world.playbook(self.inventory)
        self.assertEqual(status, 0)
        for site in SITES:
            self.assertEqual(report['stats'][site]['changed'], 0)
            self.assertEqual(report['stats'][site]['failures'], 0)
            self.assertEqual({r['result'] for r in item_results(report, site)},
                             {'unchanged'})
            self.assertEqual(self.world.setups_received(site), before[site])

    def test_3_check_mode_shows_the_difference_and_sets_nothing(self):
        before = {site: self.world.setups_received(site) for site in SITES}
        status, report = self.world.playbook(
            self.inventory, '--check', '--diff', '-e', 'netmask=255.255.0.0')
        self.assertEqual(status, 0)
        for site in SITES:
            self.assertEqual(report['stats'][site]['changed'], 1)
            for r in item_results(report, site):
                self.assertEqual(r['result'], 'would_change')
                self.assertEqual(r['changes'], {'netmask': {
                    'from': '255.255.255.0', 'to': '255.255.0.0'}})
                self.assertEqual(r['diff']['before'], 'netmask: 255.255.255.0\n')
                self.assertEqual(r['diff']['after'], 'netmask: 255.255.0.0\n')
            self.assertEqual(self.world.setups_received(site), before[site])
            for mac, _ in self.wanted(site):
                self.assertEqual(self.world.query(site, mac)['Subnet mask'],
                                 '255.255.255.0')

    def test_4_wrong_password_fails_only_that_site(self):
        inventory = self.world.inventory('wrong.json', {'site-b': 'wrong'})
        status, report = self.world.playbook(inventory, '-e',
                                             'netmask=255.255.0.0')
        self.assertNotEqual(status, 0)
        self.assertGreater(report['stats']['site-b']['failures'], 0)
        for r in item_results(report, 'site-b'):
            self.assertTrue(r['failed'])
            self.assertEqual(r['error'], 'auth_failed')
            self.assertIn('Authentication failed.', r['msg'])
            self.assertFalse(r['changed'])
        self.assertEqual(report['stats']['site-a']['failures'], 0)
        self.assertEqual(report['stats']['site-a']['changed'], 1)
        for mac, _ in self.wanted('site-a'):
            self.assertEqual(self.world.query('site-a', mac)['Subnet mask'],
                             '255.255.0.0')
        for mac, _ in self.wanted('site-b'):
            self.assertEqual(self.world.query('site-b', mac)['Subnet mask'],
                             '255.255.255.0')

    def test_5_site_with_a_silent_device_is_left_alone(self):
        before = {site: self.world.setups_received(site) for site in SITES}
        inventory = self.world.inventory(
            'unplugged.json', {}, unplugged={'site-a': '02:00:00:42:00:99'})
        status, report = self.world.playbook(inventory, '-e',
                                             'netmask=255.255.240.0')
        self.assertNotEqual(status, 0)
        check = task_result(report, 'every wanted device answers', 'site-a')
        self.assertTrue(check['failed'])
        self.assertIn('02:00:00:42:00:99', check['msg'])
        self.assertIsNone(task_result(
            report, 'give every device of the site its address', 'site-a'))
        self.assertEqual(self.world.setups_received('site-a'),
                         before['site-a'])
        # The other site goes on.
        self.assertEqual(report['stats']['site-b']['failures'], 0)
        for mac, _ in self.wanted('site-b'):
            self.assertEqual(self.world.query('site-b', mac)['Subnet mask'],
                             '255.255.240.0')

    # ---- many devices, one task per site ------------------------------

    def many_result(self, report, site):
        return task_result(report, 'set up every device of the site', site)

    def test_6_one_task_sets_every_device_and_is_timed_against_one_batch(self):
        self.world.start_many()
        # The baseline: the same rows as one batch over SSH, bringing every
        # device to other values first, so that the play then has the same
        # work to do (query, setup, verify for each device).
        rows = {site: [{'mac': e['target'], 'login': LOGIN,
                        'pw': e.get('password', PASSWORD), 'ipacp': 'none',
                        'ip': e['ip'], 'netmask': '255.255.0.0',
                        'gateway': SITES[site][1] + '.254'}
                       for e in self.world.many_entries(site)]
                for site in SITES}

        def batch():
            seconds, summaries = self.world.batch_over_ssh(rows)
            for site in SITES:
                self.assertEqual(summaries[site], [{
                    'rows': MANY, 'set': MANY, 'unchanged': 0,
                    'would_change': 0, 'failed': 0}], site)
            return seconds

        def timed_play(play, *extra):
            # Every timed run connects anew, as the batch does: no SSH
            # connection kept open by an earlier play.
            self.world.close_connections()
            status, report = self.world.playbook(inventory, *extra, play=play)
            self.assertEqual(status, 0, json.dumps(report['stats']))
            return self.world.last_seconds, report

        inventory = self.world.inventory('many.json', {})
        batch_seconds = [batch()]
        before = {site: self.world.setups_received(site, 'many')
                  for site in SITES}
        play_seconds, report = timed_play('site_devices.yml')
        for site in SITES:
            self.assertEqual(report['stats'][site]['changed'], 1)
            result = self.many_result(report, site)
            self.assertTrue(result['changed'])
            self.assertEqual(result['summary'], {'set': MANY, 'unchanged': 0,
                                                 'would_change': 0, 'failed': 0})
            self.assertEqual([d['target'] for d in result['devices']],
                             [mac for mac, _ in self.world.many[site]])
            for number, device in enumerate(result['devices']):
                self.assertEqual(device['result'], 'set', device)
                self.assertEqual(device['changes'], {'netmask': {
                    'from': '255.255.0.0', 'to': '255.255.255.0'}})
                self.assertEqual(device['config']['ip'], many_ip(site, number))
            # One setup per device, and the devices report the new values
            # (the one with a password of its own, the first of the
            # generated ones and the last).
            self.assertEqual(self.world.setups_received(site, 'many'),
                             before[site] + MANY)
            for number in (0, 1, MANY - 1):
                mac, password = self.world.many[site][number]
                now = self.world.query(site, mac, password)
                self.assertEqual((now['IP address'], now['Subnet mask']),
                                 (many_ip(site, number), '255.255.255.0'))
        task_seconds = task_seconds_of(report, 'set up every device of the site')

        # The same work with Ansible's defaults (the play's pipelining
        # overridden): the module file copied to the site host, made
        # executable, run and removed, each an SSH command of its own.
        batch_seconds.append(batch())
        default_seconds, report = timed_play(
            'site_devices.yml', '-e', 'ansible_pipelining=false')
        for site in SITES:
            self.assertEqual(self.many_result(report, site)['summary']['set'],
                             MANY, site)
        # Ansible's own share: a play of one ping per site, same hosts,
        # same settings, nothing else; and ansible-playbook alone, a play
        # without tasks that connects nowhere.
        ping_seconds, _ = timed_play('ping.yml')
        start_seconds, _ = timed_play('no_tasks.yml')

        batch_mean = sum(batch_seconds) / len(batch_seconds)
        figures = [
            ('the play with devices', play_seconds),
            ("the same with Ansible's defaults", default_seconds),
            ('a play of one ping', ping_seconds),
            ('ansible-playbook without tasks', start_seconds),
        ]
        print('\n%d devices at each of %d sites over SSH, each run connecting '
              'anew (load %.2f):\n'
              '  one --batch per site              %6.2f s (%s)\n'
              % (MANY, len(SITES), os.getloadavg()[0], batch_mean,
                 ', '.join('%.2f' % b for b in batch_seconds))
              + ''.join('  %-33s %6.2f s %5.1fx the batch\n'
                        % (name, seconds, seconds / batch_mean)
                        for name, seconds in figures)
              + '  (its task %.2f s; goal: the play at most 3x the batch)'
              % task_seconds,
              file=sys.stderr)

    def test_7_one_task_second_run_changes_nothing(self):
        self.world.start_many()
        before = {site: self.world.setups_received(site, 'many')
                  for site in SITES}
        inventory = self.world.inventory('many.json', {})
        status, report = self.world.playbook(inventory, play='site_devices.yml')
        print('\nsecond run, %d devices at each site, nothing to do: %.2f s'
              % (MANY, self.world.last_seconds), file=sys.stderr)
        self.assertEqual(status, 0, json.dumps(report['stats']))
        for site in SITES:
            self.assertEqual(report['stats'][site]['changed'], 0)
            result = self.many_result(report, site)
            self.assertFalse(result['changed'])
            self.assertEqual(result['summary']['unchanged'], MANY)
            self.assertFalse([d for d in result['devices'] if d['changed']])
            self.assertEqual(self.world.setups_received(site, 'many'),
                             before[site])

    def test_8_one_task_check_mode_shows_each_device_and_sets_nothing(self):
        self.world.start_many()
        before = {site: self.world.setups_received(site, 'many')
                  for site in SITES}
        inventory = self.world.inventory('many.json', {})
        status, report = self.world.playbook(
            inventory, '--check', '--diff', '-e', 'gateway=172.31.0.1',
            play='site_devices.yml')
        self.assertEqual(status, 0, json.dumps(report['stats']))
        for site in SITES:
            result = self.many_result(report, site)
            self.assertTrue(result['changed'])
            self.assertEqual(result['summary']['would_change'], MANY)
            self.assertEqual(len(result['diff']), MANY)
            first = self.world.many[site][0][0]
            self.assertEqual(result['diff'][0], {
                'before': 'gateway: %s.254\n' % SITES[site][1],
                'after': 'gateway: 172.31.0.1\n',
                'before_header': first, 'after_header': first})
            self.assertEqual(self.world.setups_received(site, 'many'),
                             before[site])
            mac, password = self.world.many[site][-1]
            self.assertEqual(self.world.query(site, mac, password)['Gateway'],
                             SITES[site][1] + '.254')

    def test_9a_readme_play_sets_the_planned_devices_the_scan_found(self):
        """The README's "Scan, then set what was found", as written there:
        each site's address plan names some of its devices and one that is
        not there; the devices planned and found get their address, the
        others found are left alone, the missing one is listed."""
        path = os.path.join(self.world.dir, 'readme_scan_then_set.yml')
        with open(path, 'w') as f:
            json.dump(readme_play('Scan, then set what was found'), f)
        plans = {
            'site-a': {'02:00:00:42:00:01': '192.168.11.41',
                       '02:00:00:42:00:02': '192.168.11.42',
                       '02:00:00:42:00:99': '192.168.11.49'},
            'site-b': {'02:00:00:45:00:02': '192.168.12.42'},
        }
        left_alone = {'site-a': '02:00:00:42:00:03', 'site-b': '02:00:00:45:00:01'}
        before = {site: self.world.query(site, mac)['IP address']
                  for site, mac in left_alone.items()}
        inventory = self.world.inventory('plans.json', {}, plans=plans)
        status, report = self.world.playbook(
            inventory, '-e', 'vault_device_password=' + PASSWORD, play=path)
        self.assertEqual(status, 0, json.dumps(report['stats']))
        for site, plan in plans.items():
            result = task_result(
                report, 'give each planned device that was found its address', site)
            found = sorted(mac for mac in plan if mac != '02:00:00:42:00:99')
            self.assertEqual(sorted(d['target'] for d in result['devices']), found)
            for device in result['devices']:
                self.assertEqual(device['result'], 'set', device)
            for mac in found:
                now = self.world.query(site, mac)
                self.assertEqual((now['IP address'], now['Subnet mask']),
                                 (plan[mac], '255.255.255.0'))
            self.assertEqual(self.world.query(site, left_alone[site])['IP address'],
                             before[site])
            missing = task_result(report, 'the planned devices that did not answer',
                                  site)['msg']
            self.assertEqual(missing, ['02:00:00:42:00:99'] if site == 'site-a' else [])

    def test_9b_readme_range_play_gives_free_addresses_once(self):
        """The README's "Addresses from a range": each site's devices get
        the first addresses of its range, and a second run gives none of
        them a new one."""
        path = os.path.join(self.world.dir, 'readme_range.yml')
        with open(path, 'w') as f:
            json.dump(readme_play('Addresses from a range'), f)
        ranges = {site: ('%s.60/24' % dev_subnet, [mac for mac, _ in devices])
                  for site, (_, dev_subnet, devices) in SITES.items()}
        inventory = self.world.inventory('ranges.json', {}, ranges=ranges)
        given = {}
        for run in ('first', 'second'):
            status, report = self.world.playbook(
                inventory, '-e', 'vault_device_password=' + PASSWORD, play=path)
            self.assertEqual(status, 0, json.dumps(report['stats']))
            for site, (address_range, macs) in ranges.items():
                result = task_result(
                    report, 'give the new devices addresses from the range', site)
                now = {mac: self.world.query(site, mac) for mac in macs}
                if run == 'first':
                    dev_subnet = SITES[site][1]
                    given[site] = {mac: '%s.%d' % (dev_subnet, 60 + i)
                                   for i, mac in enumerate(macs)}
                    self.assertTrue(result['changed'])
                else:
                    self.assertFalse(result['changed'], result)
                    self.assertEqual(result['summary']['unchanged'], len(macs))
                for mac in macs:
                    self.assertEqual((now[mac]['IP address'], now[mac]['Subnet mask']),
                                     (given[site][mac], '255.255.255.0'))

    def test_9_one_task_names_the_failed_devices_and_sets_the_rest(self):
        self.world.start_many()
        inventory = self.world.inventory('many-wrong.json', {},
                                         wrong={'site-b': 2})
        status, report = self.world.playbook(
            inventory, '-e', 'gateway=172.31.0.2', play='site_devices.yml')
        self.assertNotEqual(status, 0)
        wrong = [mac for mac, _ in self.world.many['site-b'][-2:]]
        result = self.many_result(report, 'site-b')
        self.assertTrue(result['failed'])
        self.assertTrue(result['changed'])
        self.assertEqual(result['failed_devices'], wrong)
        for mac in wrong:
            self.assertIn('%s (auth_failed)' % mac, result['msg'])
        self.assertEqual(result['summary'], {'set': MANY - 2, 'unchanged': 0,
                                             'would_change': 0, 'failed': 2})
        for device in result['devices'][-2:]:
            self.assertEqual((device['result'], device['error'],
                              device['changed']),
                             ('failed', 'auth_failed', False))
        self.assertNotIn('wrong', json.dumps(result['invocation']))
        self.assertEqual(report['stats']['site-a']['failures'], 0)
        for site, gateway in (('site-a', '172.31.0.2'), ('site-b', '172.31.0.2')):
            mac, password = self.world.many[site][0]
            self.assertEqual(self.world.query(site, mac, password)['Gateway'],
                             gateway)
        # The devices that refused kept their gateway.
        mac, _ = self.world.many['site-b'][-1]
        self.assertEqual(self.world.query('site-b', mac)['Gateway'],
                         SITES['site-b'][1] + '.254')


def readme_play(name):
    """The play of the collection's README that follows the heading name,
    made to run here: on the test's site hosts, with the device-setup of
    this build (the README's play runs the one on the PATH)."""
    import yaml
    with open(os.path.join(SOURCE, 'ansible', 'collections',
                           'ansible_collections', 'qd', 'device_setup',
                           'README.md')) as f:
        text = f.read()
    section = text.split('\n## ' + name + '\n', 1)[1].split('\n## ', 1)[0]
    blocks = [block.split('```', 1)[0] for block in section.split('```yaml\n')[1:]]
    plays = [yaml.safe_load(block) for block in blocks
             if block.startswith('- hosts:')]
    assert len(plays) == 1, blocks
    play = plays[0]
    for entry in play:
        entry['hosts'] = 'sites'
        entry['module_defaults'] = {
            'qd.device_setup.' + module: {'executable': '{{ device_setup }}'}
            for module in ('device_scan_info', 'device_setup')}
    return play


def task_seconds_of(report, name):
    for play in report['plays']:
        for task in play['tasks']:
            if task['task']['name'] == name:
                return task['seconds']
    raise AssertionError('no task %r in the report' % name)


def main():
    global BIN, SOURCE
    if os.environ.get('QD_ANSIBLE_WORLD') != '1':
        # Everything below sends datagrams: only in namespaces of our own.
        os.environ['QD_ANSIBLE_WORLD'] = '1'
        os.execvp('unshare', ['unshare', '--net', '--mount',
                              '--propagation', 'private', '--',
                              sys.executable] + sys.argv)
    BIN, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # Further arguments pick tests (Sites.test_1_...), as unittest takes them.
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)


if __name__ == '__main__':
    main()
