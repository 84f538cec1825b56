#!/usr/bin/env python3
"""The rooms of app/ depend on each other in one direction only.

    rooms_test.py SOURCE_DIR BUILD_DIR

Each room may use itself and the rooms before it, never one after it:

    core <- script <- batch <- cli        batch <- gui

(gui runs several devices through the batch's engine: the devices window.)

(cli may name gui/window_entry.h: the module's entry, loaded with dlopen.)
Checked twice:
  - includes: every #include "room/..." in app/ and the room it names;
  - calls: every symbol an object of a room leaves undefined that another
    room of app/ defines (nm on the built objects), so a declaration
    written by hand instead of included is caught as well.
"""
import glob
import os
import re
import subprocess
import sys

ORDER = {'core': {'core'},
         'script': {'core', 'script'},
         'batch': {'core', 'script', 'batch'},
         'cli': {'core', 'script', 'batch', 'cli'},
         'gui': {'core', 'script', 'batch', 'gui'}}
INCLUDE_EXCEPTIONS = {('cli', 'gui/window_entry.h')}


def include_faults(source):
    faults = []
    for path in glob.glob(os.path.join(source, 'app', '*', '*.[ch]*')):
        room = os.path.basename(os.path.dirname(path))
        if room not in ORDER:
            faults.append('%s: a folder that is no room' % path)
            continue
        with open(path, encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"(\w+)/([\w.]+)"', line)
                if not m or m.group(1) not in ORDER:
                    continue
                named = m.group(1) + '/' + m.group(2)
                if m.group(1) not in ORDER[room] and \
                        (room, named) not in INCLUDE_EXCEPTIONS:
                    faults.append('%s:%d: %s includes %s' %
                                  (path, number, room, named))
    return faults


def objects_of(build):
    """room -> object files, from the build tree."""
    rooms = {}
    for path in glob.glob(os.path.join(build, 'app', 'CMakeFiles', '*.dir',
                                       '*', '*.o')):
        rooms.setdefault(os.path.basename(os.path.dirname(path)),
                         []).append(path)
    return rooms


def symbols(path):
    out = subprocess.run(['nm', '--defined-only', '-g', path], check=True,
                         capture_output=True, text=True).stdout
    defined = {l.split()[-1] for l in out.splitlines() if len(l.split()) == 3
               and l.split()[1] not in ('V', 'W', 'u')}
    out = subprocess.run(['nm', '-u', path], check=True,
                         capture_output=True, text=True).stdout
    undefined = {l.split()[-1] for l in out.splitlines() if l.split()}
    return defined, undefined


def call_faults(build):
    rooms = objects_of(build)
    missing = set(ORDER) - set(rooms)
    if missing - {'gui'}:       # no window module without FLTK
        return ['no objects of %s under %s' % (sorted(missing), build)]
    owner = {}
    undefined = {}
    for room, paths in rooms.items():
        for path in paths:
            defined, wanted = symbols(path)
            for name in defined:
                owner[name] = room
            undefined[path] = (room, wanted)
    faults = []
    for path, (room, wanted) in sorted(undefined.items()):
        for name in sorted(wanted):
            other = owner.get(name)
            if other and other not in ORDER[room]:
                faults.append('%s (%s) uses %s of %s' %
                              (os.path.relpath(path, build), room, name, other))
    return faults


def main():
    source, build = sys.argv[1], sys.argv[2]
    faults = include_faults(source) + call_faults(build)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print('rooms: no dependency against the order')
    return 0


if __name__ == '__main__':
    sys.exit(main())
