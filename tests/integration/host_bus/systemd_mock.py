#!/usr/bin/python3
"""A systemd manager on a private bus for the systemdctl tests.

python-dbusmock's systemd template, completed with the manager methods it lacks
(ListUnits, ListUnitsByPatterns, ReloadOrRestartUnit, Subscribe, LoadUnit) and
with job methods whose JobRemoved result comes from the unit table, so that jobs
can end other than "done". Units sit at systemd's escaped object paths.

Like systemd on the bus, job signals go only to a client that called Subscribe
(here: one subscription serves the next job). JobRemoved is sent before the
method's reply, and a JobRemoved of another job comes first, so a client must add
its match before the call and compare job paths.

Every manager call is appended to DIR/calls.jsonl as {"method": ..., "args": [...]}.
Prints "ready" once the name is owned and the units exist.
"""
import argparse
import fnmatch
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject

MANAGER = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
PREFIX = '/org/freedesktop/systemd1'
UNIT_RECORD = 'a(ssssssouso)'


def unit_path(name):
    """systemd's bus label escaping: every byte but a letter, or a digit after the
    first byte, becomes _xx."""
    out = []
    for i, b in enumerate(name.encode()):
        c = chr(b)
        if (c.isascii() and c.isalpha()) or (i > 0 and c.isdigit()):
            out.append(c)
        else:
            out.append('_%02x' % b)
    return PREFIX + '/unit/' + (''.join(out) or '_')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--address', required=True)
    ap.add_argument('--dir', required=True)
    ap.add_argument('--units', required=True)
    args = ap.parse_args()

    with open(args.units, encoding='utf-8') as f:
        table = json.load(f)
    calls = open(os.path.join(args.dir, 'calls.jsonl'), 'a', encoding='utf-8')

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    loop = GLib.MainLoop()
    bus.add_signal_receiver(loop.quit, signal_name='Disconnected',
                            path='/org/freedesktop/DBus/Local',
                            dbus_interface='org.freedesktop.DBus.Local')
    name = dbus.service.BusName('org.freedesktop.systemd1', bus, do_not_queue=True)
    mock = mockobject.DBusMockObject(name, PREFIX, MANAGER, {},
                                     os.path.join(args.dir, 'mock.log'), False)
    mock.AddTemplate('systemd', dbus.Dictionary({}, signature='sv'))
    mockobject.objects[PREFIX] = mock

    units = {}  # name -> row of the table, in table order
    for row in table:
        units[row['name']] = row
        mock.AddObject(unit_path(row['name']), UNIT_IFACE, {
            'Id': row['name'],
            'Names': dbus.Array([row['name']], signature='s'),
            'Description': row['description'],
            'LoadState': row['load_state'],
            'ActiveState': row['active_state'],
            'SubState': row['sub_state'],
        }, [])
    state = {'next_job': 1, 'subscribed': False}

    def log(method, *a):
        calls.write(json.dumps({'method': method, 'args': [str(x) for x in a]}) + '\n')
        calls.flush()

    def record(row):
        return (row['name'], row['description'], row['load_state'], row['active_state'],
                row['sub_state'], '', unit_path(row['name']), dbus.UInt32(0), '', '/')

    def no_such_unit(unit):
        return dbus.exceptions.DBusException(f'Unit {unit} not loaded.',
                                             name='org.freedesktop.systemd1.NoSuchUnit')

    def set_state(row, active, sub):
        row['active_state'], row['sub_state'] = active, sub
        mockobject.objects[unit_path(row['name'])].UpdateProperties(
            UNIT_IFACE, {'ActiveState': active, 'SubState': sub})

    def list_units(_self):
        log('ListUnits')
        return dbus.Array([record(r) for r in units.values()], signature=UNIT_RECORD[1:])

    def list_by_patterns(_self, states, patterns):
        log('ListUnitsByPatterns', json.dumps(list(states)), json.dumps(list(patterns)))
        out = []
        for r in units.values():
            if states and not {r['load_state'], r['active_state'], r['sub_state']} & set(states):
                continue
            if patterns and not any(fnmatch.fnmatchcase(r['name'], p) for p in patterns):
                continue
            out.append(record(r))
        return dbus.Array(out, signature=UNIT_RECORD[1:])

    def subscribe(_self):
        log('Subscribe')
        state['subscribed'] = True

    def get_unit(_self, unit):
        log('GetUnit', unit)
        if unit not in units:
            raise no_such_unit(unit)
        return dbus.ObjectPath(unit_path(unit))

    def load_unit(_self, unit):
        log('LoadUnit', unit)
        return dbus.ObjectPath(unit_path(unit))

    def job(method, unit, mode):
        log(method, unit, mode)
        if unit not in units:
            raise no_such_unit(unit)
        row = units[unit]
        job_id = state['next_job']
        state['next_job'] += 2
        path = f'{PREFIX}/job/{job_id}'
        if method == 'StopUnit':
            set_state(row, 'inactive', 'dead')
        elif method == 'StartUnit' or not row.get('can_reload', True) or row['active_state'] != 'active':
            # Reload-or-restart restarts a unit without a reload action or not running.
            set_state(row, 'active', 'running')
        if state['subscribed']:
            state['subscribed'] = False
            other = f'{PREFIX}/job/{job_id + 1}'
            mock.EmitSignal(MANAGER, 'JobRemoved', 'uoss', [dbus.UInt32(job_id + 1), dbus.ObjectPath(other), unit, 'failed'])
            result = row.get('job_result', 'done')
            if result is not None:
                mock.EmitSignal(MANAGER, 'JobRemoved', 'uoss', [dbus.UInt32(job_id), dbus.ObjectPath(path), unit, result])
        return dbus.ObjectPath(path)

    mock.AddMethods(MANAGER, [
        ('ListUnits', '', UNIT_RECORD, list_units),
        ('ListUnitsByPatterns', 'asas', UNIT_RECORD, list_by_patterns),
        ('Subscribe', '', '', subscribe),
        ('GetUnit', 's', 'o', get_unit),
        ('LoadUnit', 's', 'o', load_unit),
        ('StartUnit', 'ss', 'o', lambda _self, u, m: job('StartUnit', u, m)),
        ('StopUnit', 'ss', 'o', lambda _self, u, m: job('StopUnit', u, m)),
        ('ReloadOrRestartUnit', 'ss', 'o', lambda _self, u, m: job('ReloadOrRestartUnit', u, m)),
    ])

    print('ready', flush=True)
    loop.run()


if __name__ == '__main__':
    sys.exit(main())
