#!/usr/bin/env python3
"""scripts/demo end to end, as a person runs it: the local service and the
host in the demo's own namespaces.

usage: demo_test.py <scripts/demo> <build dir> running|refused-pin|broken-peer|no-root

  running      the road ends with Running, exit 0
  refused-pin  the application server holds another PIN: EAP fails, exit 1
  broken-peer  the application server fails at its start: named with the
               last lines of its log, exit 1, the host never started
  no-root      without the capabilities (through setpriv, as root and as
               nobody): the one-line refusal, exit 2, nothing created

Every run row checks the clean-up too: no child process and no namespace of
the run left, and none of the run's secrets (given to the demo through its
file options) in any file of its working directory, as text, hexadecimal or
Base64. Exit status 0 when every check holds, 77 (skipped) without root.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), 'scripts'))
from demo import USERNAME, otap_suffix  # noqa: E402  the PIN-hash suffix, read as the demo reads it

REFUSAL = ('scripts/demo needs root to create its network and mount namespaces; '
           'run it with sudo\n')
ROAD = ['Waiting_Provision_Req', 'OTAP_Authenticating', 'L1_Activating', 'EAP_Authenticating',
        'L2_Activating', 'DownLoading_Policy', 'Waiting_DatabaseKey', 'Saving_ProvisionInfo',
        'Saving_Policy', 'Running']

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print('FAILED: ' + text, file=sys.stderr)


def has_root():
    with open('/proc/self/status') as f:
        effective = int(re.search(r'^CapEff:\s*([0-9a-f]+)', f.read(), re.M).group(1), 16)
    return effective >> 21 & 1 and effective >> 12 & 1


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as f:
        f.write(text)


def record(host, tag):
    keys = {k: tag + k + os.urandom(6).hex() for k in ('m', 't', 'a')}
    return {'host': host, 'result': 0, 'master_key': keys['m'], 'transport_key': keys['t'],
            'old_transport_key': keys['t'], 'auth_key': keys['a'], 'old_auth_key': keys['a']}


def secret_forms(secrets):
    """Each secret as text, lower and upper hexadecimal, and Base64 (with and
    without padding)."""
    forms = set()
    for s in secrets:
        raw = s.encode()
        b64 = base64.b64encode(raw)
        forms.update({raw, raw.hex().encode(), raw.hex().upper().encode(), b64, b64.rstrip(b'=')})
    return forms


def files_under(top):
    for folder, _, names in os.walk(top):
        for name in names:
            yield os.path.join(folder, name)


def boot_ticks():
    """Clock ticks since boot, the unit of a process's start time."""
    with open('/proc/uptime') as f:
        return float(f.read().split()[0]) * os.sysconf('SC_CLK_TCK')


def started_before(pid, ticks):
    """Whether |pid| started before |ticks| (its start time, field 22 of its
    stat line, after the command name in parentheses)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return int(fields[19]) <= ticks
    except (OSError, IndexError, ValueError):
        return False


def namespace_users(namespaces, ended):
    """Processes that are still in the run's network or mount namespace.
    A namespace's number can be given to a new namespace once the run's is
    gone, so only processes started before the run |ended| count: a process
    left by the run started while it ran."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or not started_before(int(entry), ended):
            continue
        for kind in ('net', 'mnt'):
            try:
                if os.readlink('/proc/%s/ns/%s' % (entry, kind)) in namespaces:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def broken_build(top, build):
    """The build's programs, but an application server that fails at its
    start the way a real fault would show: one line, exit status 1."""
    folder = os.path.join(top, 'build')
    os.mkdir(folder)
    for name in ('liboxa.so', 'oxa-host', 'oxa-gateway', 'relay-test-peer'):
        os.symlink(os.path.join(build, name), os.path.join(folder, name))
    with open(os.path.join(folder, 'app-server-peer'), 'w') as f:
        f.write('#!/bin/sh\necho "app-server-peer: no layer-two endpoint (broken on purpose)"\n'
                'exit 1\n')
    os.chmod(os.path.join(folder, 'app-server-peer'), 0o755)
    return folder


def in_namespaces(pid, namespaces, ended):
    try:
        return (os.readlink('/proc/%d/ns/net' % pid) in namespaces and
                started_before(pid, ended))
    except OSError:
        return False


def run_row(demo, build, row):
    top = tempfile.mkdtemp(prefix='oxa_demo_test.')
    work = os.path.join(top, 'work')
    if row == 'broken-peer':
        build = broken_build(top, build)
    pin = 'Pin-SECRET-%s' % os.urandom(4).hex()
    password = 'Pw-SECRET-%s-Xy9!' % os.urandom(4).hex()
    hosts = {'hosts': [record(5001, 'dev'), record(2, 'srv')]}
    write_private(os.path.join(top, 'pin'), pin + '\n')
    write_private(os.path.join(top, 'password'), password + '\n')
    write_private(os.path.join(top, 'hosts.json'), json.dumps(hosts))
    argv = [demo, '--workdir', work, '--build-dir', build, '--pin-file', os.path.join(top, 'pin'),
            '--password-file', os.path.join(top, 'password'),
            '--keys-file', os.path.join(top, 'hosts.json')]
    if row == 'refused-pin':
        argv.append('--refuse-pin')
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    ended = boot_ticks() + 1
    out = result.stdout.decode('utf-8', 'replace')
    err = result.stderr.decode('utf-8', 'replace')
    print(out)
    print(err, file=sys.stderr)

    steps = re.findall(r'^\[\s*\d+\.\d s\] ([\w/]+)', out, re.M)
    road = [s for s in steps if s in ROAD]
    check('summary:' in out, 'no summary')
    started = 6
    if row == 'broken-peer':
        # Named, with its last lines, and nothing of the host started.
        check(result.returncode == 1, 'exit status %d, not 1' % result.returncode)
        check(re.search(r'^\[[ .0-9]+ s\] the application server exited \(status 1\); the last '
                        r'lines of .*server\.log:\n +app-server-peer: no layer-two endpoint',
                        out, re.M), 'the broken application server is not named with its log')
        check(road == [], 'road %s without a service' % road)
        started = 4
    elif row == 'refused-pin':
        check(result.returncode == 1, 'exit status %d, not 1' % result.returncode)
        check('Activate_Failure/EAP_Authorization_Failed' in steps, 'the EAP failure is not named')
        check('Running' not in steps, 'Running after a refused PIN')
        check(road == ROAD[:4], 'road up to the EAP step: %s' % road)
    else:
        check(result.returncode == 0, 'exit status %d, not 0' % result.returncode)
        check(road == ROAD, 'road %s' % road)
        check(re.search(r'^result: Running after \d+\.\d s', out, re.M), 'no Running result')
        # The summary reads the stored set back from the device's database.
        check(re.search(r'^  policy: set 1, version 1, stored in the device\'s database:\n'
                        r'    com\.vadrok\.sdk\.password_strength enabled \{"min_length":8,.*\}\n'
                        r'    com\.vadrok\.user\.user-conn-priority enabled \{"max_value":6\}\n',
                        out, re.M), 'the summary lists not the installed rules')
    if row != 'broken-peer':
        check('engine stopped (DeviceStopedIndication)' in out, 'no stop indication')

    # Clean-up: the children by their ids, then anything in the namespaces.
    with open(os.path.join(work, 'namespaces')) as f:
        namespaces = set(f.read().split())
    with open(os.path.join(work, 'children')) as f:
        children = [int(line.split()[0]) for line in f if line.strip()]
    check(len(children) == started, 'children %s' % children)
    for pid in children:
        check(not in_namespaces(pid, namespaces, ended), 'child %d still runs' % pid)
    check(namespace_users(namespaces, ended) == [], 'processes left in the demo\'s namespaces')
    check(not os.path.exists(os.path.join(work, 'secrets')) or
          not os.listdir(os.path.join(work, 'secrets')), 'the secrets directory is left')

    keys = {h[k] for h in hosts['hosts'] for k in ('master_key', 'transport_key', 'auth_key')}
    pin_hash = hmac.new(pin.encode(), (USERNAME + otap_suffix()).encode(),
                        hashlib.sha256).hexdigest()
    forms = secret_forms(keys | {pin, password, pin_hash})
    for path in list(files_under(work)) + ['<terminal>']:
        if path == '<terminal>':
            data = result.stdout + result.stderr
        else:
            with open(path, 'rb') as f:
                data = f.read()
        leaked = [form for form in forms if form in data]
        check(not leaked, 'a secret in %s' % path)
        check(b'PRIVATE KEY' not in data, 'a private key in %s' % path)
    if not failures:
        shutil.rmtree(top)
    else:
        print('files kept in %s' % top, file=sys.stderr)


def world_readable(path):
    path = os.path.abspath(path)
    if os.stat(path).st_mode & 0o005 != 0o005:
        return False
    while path != '/':
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


def no_root_row(demo, build):
    top = tempfile.mkdtemp(prefix='oxa_demo_test.')
    os.chmod(top, 0o755)
    drops = ['--inh-caps=-all', '--bounding-set=-all', '--no-new-privs']
    cases = [('root without capabilities', [])]
    # nobody can run the script only from a clone that others may read.
    if world_readable(demo):
        cases.append(('nobody', ['--reuid=65534', '--regid=65534', '--clear-groups']))
    for who, ids in cases:
        work = os.path.join(top, 'work')
        result = subprocess.run(['setpriv'] + ids + drops + [demo, '--workdir', work,
                                                              '--build-dir', build],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=60)
        check(result.returncode == 2, '%s: exit status %d' % (who, result.returncode))
        check(result.stdout == '' and result.stderr == REFUSAL,
              '%s: output %r %r' % (who, result.stdout, result.stderr))
        check(not os.path.exists(work), '%s: the working directory was created' % who)
    shutil.rmtree(top)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ('running', 'refused-pin', 'broken-peer',
                                                 'no-root'):
        print(__doc__, file=sys.stderr)
        return 2
    demo, build, row = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    if not has_root():
        print('SKIPPED: scripts/demo needs root for its namespaces')
        return 77
    if row == 'no-root':
        no_root_row(demo, build)
    else:
        run_row(demo, build, row)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
