#!/usr/bin/python3
"""ansible-test's sanity tests on the collection, offline, with Debian's
packages (pylint, pycodestyle, yamllint, python3-voluptuous).

ansible-test runs each sanity test from a virtual environment of its own,
which it fills with pip from the Python Package Index: there is none on
a build machine.  This runs ansible-test itself with one change, that the
tests run with the system's Python, where Debian's packages are installed,
and on a copy of the collection (ansible-test writes its results under
the collection's tests/output).

    sanity.py SOURCE_DIR [ansible-test sanity options...]

Extra options go to `ansible-test sanity` (for instance `--test pylint`).
The changelog test is skipped: it needs antsibull-changelog, which Debian
does not package; the changelog is written by hand in its format.
"""

import os
import shutil
import sys
import tempfile

COLLECTION = os.path.join('ansible', 'collections', 'ansible_collections',
                          'qd', 'device_setup')


def main():
    source = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix='qd-sanity-')
    try:
        copy = os.path.join(work, 'ansible_collections', 'qd', 'device_setup')
        shutil.copytree(os.path.join(source, COLLECTION), copy,
                        ignore=shutil.ignore_patterns('output', '__pycache__'))
        # ansible-test keeps its state under ~/.ansible/test: a scratch home.
        home = os.path.join(work, 'home')
        os.mkdir(home)
        os.environ['HOME'] = home
        os.chdir(copy)
        python = os.path.join(work, 'python')
        os.makedirs(os.path.join(python, 'bin'))
        os.symlink(sys.executable, os.path.join(python, 'bin', 'python'))
        # What ansible-test records of an environment's PyYAML: with libyaml.
        with open(os.path.join(python, 'meta.yaml.json'), 'w') as f:
            f.write('true')
        sys.exit(run_sanity(python, sys.argv[2:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_sanity(python, options):
    # pylint: disable=import-outside-toplevel
    from ansible_test._internal import main as ansible_test
    from ansible_test._internal.commands import sanity
    from ansible_test._internal.host_configs import VirtualPythonConfig

    def system_python(args, config, name, coverage=False, minimize=False):
        del args, name, coverage, minimize
        return VirtualPythonConfig(version=config.version,
                                   path=os.path.join(python, 'bin', 'python'))

    sanity.create_sanity_virtualenv = system_python
    version = '%d.%d' % sys.version_info[:2]
    try:
        ansible_test(['ansible-test', 'sanity', '--local', '--python', version,
                      '--skip-test', 'changelog', '--color', 'no'] + options)
    except SystemExit as e:
        return e.code
    return 0


if __name__ == '__main__':
    main()
