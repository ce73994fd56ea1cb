#!/usr/bin/env python3
"""The local service and the host in one run: the body of scripts/demo.

scripts/demo runs this program as root in a network and a mount namespace
of its own (unshare --net --mount), so nothing it starts can reach or be
reached from outside, and the test CA it makes is trusted only there:

      oxa-host (liboxa.so) --HTTPS--> otap_test_server.py   provisioning
          |  layer one (UDP)
          v
      oxa-gateway --mode fgw --+                 +-- oxa-gateway --mode bgw
                               |                 |        ^ layer one
                               +-- relay-test-peer        |
                                    (relay link, TCP)   app-server-peer
                                                        (EAP, layer two, policy)

All on 127.0.0.1 inside the namespace. Every key, the PIN and the password
of the run sit in files of mode 0600 on a tmpfs mounted inside the mount
namespace only (they vanish with it) and reach the programs through file
options, never a command line. The terminal shows one line per step of the
device's road; each program's output goes to a log file in the working
directory (--verbose shows it too).

Exit status: 0 when the device reached Running and the engine stopped
cleanly; 1 for a failure status (named) or a service that did not come up;
2 for bad use.
"""
import argparse
import json
import os
import re
import secrets
import select
import shutil
import signal
import sqlite3
import string
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE_HOST = 5001
SERVER_HOST = 2
USERNAME = 'demo@example.org'
# The policy set that the application server serves: a password-strength
# rule (which the demo's password meets) and a TCP connection limit.
POLICY_FILE = os.path.join(ROOT, 'tools', 'app-server-peer', 'demo_policy.json')
POLICY_ID = 1
POLICY_VERSION = 1
# How long each service may take to print its ready line.
READY_SECONDS = 20
# The engine gives an activation 60 s before it reports Provision_Timeout;
# the demo waits a little longer for that report.
ROAD_SECONDS = 90
STOP_SECONDS = 30
KILL_SECONDS = 5

# What each step of the activation means to a user, and the step it waits
# for (named when the road stops there).
STEPS = {
    'Waiting_Provision_Req': ('waiting for the user name and PIN', 'the host\'s user name and PIN'),
    'OTAP_Authenticating': ('enrolling with the provisioning service over HTTPS',
                            'the provisioning service\'s answer'),
    'L1_Activating': ('connecting layer one to the front gateway', 'layer one to the front gateway'),
    'EAP_Authenticating': ('authenticating the user (EAP) at the application server',
                           'the EAP answer of the application server'),
    'L2_Activating': ('connecting layer two to the application server through the gateways',
                      'layer two to the application server'),
    'DownLoading_Policy': ('downloading the device policy',
                           'the policy download from the application server\'s policy service'),
    'Waiting_DatabaseKey': ('waiting for the user\'s password',
                            'a password that the policy accepts'),
    'Saving_ProvisionInfo': ('storing keys and host data in the encrypted database',
                             'storing the provisioning data'),
    'Saving_Policy': ('storing the policy', 'storing the policy'),
}
FAILURE_STATUSES = ('Activate_Failure', 'Resume_Failure', 'Runtime_Error', 'Provision_Abnormal')
FAILURE_HINTS = {
    'EAP_Authorization_Failed': 'the application server refused the user\'s PIN',
    'OTAP_Authorization_Failed': 'the provisioning service refused the enrolment',
    'Provision_Timeout': 'the activation ran out of time',
}


class Failure(Exception):
    """Ends the road with exit status 1 and this line."""


class Interrupted(Exception):
    pass


class Clock:
    def __init__(self):
        self.start = time.monotonic()

    def now(self):
        return time.monotonic() - self.start

    def say(self, text):
        print('[%5.1f s] %s' % (self.now(), text), flush=True)


class Child:
    """A program of the run: its output, read as it comes, goes to its log
    file (and with --verbose to the terminal, tagged with its name)."""

    def __init__(self, name, label, argv, log_path, cwd, verbose):
        self.name = name
        self.label = label
        self.log_path = log_path
        self.log = open(log_path, 'ab', buffering=0)
        self.verbose = verbose
        self.pending = b''
        self.lines = []
        self.closed = False
        # Its own session: Ctrl-C reaches the demo alone, which stops the
        # engine first. setpriv ends the child if the demo dies unannounced.
        self.process = subprocess.Popen(
            ['setpriv', '--pdeathsig', 'KILL', '--'] + argv, cwd=cwd,
            # The test peers end when their standard input closes: it stays
            # open until the stop.
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.fd = self.process.stdout.fileno()
        os.set_blocking(self.fd, False)

    def read(self):
        """Takes what is there; the new complete lines."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        if not data:
            self.closed = True
            data = b'\n' if self.pending else b''
        self.log.write(data)
        self.pending += data
        *complete, self.pending = self.pending.split(b'\n')
        lines = [line.decode('utf-8', 'replace') for line in complete]
        self.lines.extend(lines)
        if self.verbose:
            for line in lines:
                print('          %-8s| %s' % (self.name, line), flush=True)
        return lines

    def failure(self, what, count=8):
        """The Failure that names this program, what happened and the last
        lines of its log."""
        try:
            with open(self.log_path, 'rb') as f:
                tail = f.read().decode('utf-8', 'replace').splitlines()[-count:]
        except OSError:
            tail = []
        return Failure('the %s %s; the last lines of %s:\n%s' % (
            self.label, what, self.log_path, '\n'.join('          ' + line for line in tail)))


class Demo:
    def __init__(self, options, clock):
        self.o = options
        self.clock = clock
        self.children = []
        self.interrupted = False
        self.mounts = []
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.statuses = []
        self.host = None
        self.stopping = None
        self.stopped = False
        self.running_at = None
        self.failure = None
        self.furthest = None

    # ---- the event loop ----

    def on_signal(self, number, frame):
        self.interrupted = True

    def pump(self, done, seconds, interruptible=True):
        """Reads every child's output until done() holds; False when
        |seconds| (None: no limit) pass first. Ctrl-C or SIGTERM ends the
        wait with Interrupted, and a service that ends on its own with a
        Failure (a stop phase waits on regardless)."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while not done():
            if self.interrupted and interruptible:
                raise Interrupted()
            gone = [c for c in self.children if c.closed and c is not self.host]
            if gone and interruptible:
                raise gone[0].failure('exited (status %s)' % gone[0].process.wait())
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            fds = [c.fd for c in self.children if not c.closed]
            ready, _, _ = select.select(fds + [self.wake_r], [], [], left)
            if self.wake_r in ready:
                try:
                    os.read(self.wake_r, 64)
                except BlockingIOError:
                    pass
            for child in self.children:
                if not child.closed and child.fd in ready:
                    for line in child.read():
                        self.on_line(child, line)
        return True

    def on_line(self, child, line):
        if child.name == 'host':
            self.on_host_line(line)

    # ---- the namespace ----

    def run_quiet(self, argv, what):
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            raise Failure('%s failed: %s' % (what, result.stdout.decode('utf-8', 'replace').strip()))

    def mount(self, argv, target, what):
        self.run_quiet(['mount'] + argv + [target], what)
        self.mounts.append(target)

    def prepare(self):
        self.run_quiet(['ip', 'link', 'set', 'lo', 'up'], 'bringing loopback up')
        self.secrets = os.path.join(self.o.workdir, 'secrets')
        os.mkdir(self.secrets, 0o700)
        # Key material lives on a tmpfs of this mount namespace only.
        self.mount(['-t', 'tmpfs', '-o', 'mode=0700,size=16m', 'tmpfs'], self.secrets,
                   'mounting the tmpfs for the run\'s secrets')
        self.make_ca()

    def make_ca(self):
        """A test CA and a server certificate for 127.0.0.1 and localhost,
        made now; the CA is bind-mounted over libcurl's CA bundle inside the
        mount namespace, so the engine verifies the provisioning stand-in
        at its default settings and trusts nothing else."""
        d = self.secrets
        ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
        with open(os.path.join(d, 'server.ext'), 'w') as f:
            f.write('subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n'
                    'extendedKeyUsage=serverAuth\n')
        for argv in (
                ['req', '-x509'] + ec + ['-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
                                         '-subj', '/CN=oxa-demo-ca', '-addext',
                                         'basicConstraints=critical,CA:TRUE', '-addext',
                                         'keyUsage=critical,keyCertSign,cRLSign'],
                ['req'] + ec + ['-keyout', 'server.key', '-out', 'server.csr', '-subj',
                                '/CN=localhost'],
                ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
                 '-CAcreateserial', '-days', '2', '-out', 'server.pem', '-extfile', 'server.ext']):
            result = subprocess.run(['openssl'] + argv, cwd=d, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise Failure('openssl %s failed: %s' %
                              (argv[0], result.stdout.decode('utf-8', 'replace').strip()))
        for name in ('ca.key', 'server.key'):
            os.chmod(os.path.join(d, name), 0o600)
        bundle = subprocess.run(['curl-config', '--ca'], stdout=subprocess.PIPE,
                                text=True).stdout.strip()
        if not bundle:
            raise Failure('curl-config --ca names no CA bundle (libcurl4-openssl-dev)')
        ca = os.path.join(d, 'ca.pem')
        if os.path.exists(bundle):
            self.mount(['--bind', ca], bundle, 'bind-mounting the test CA over ' + bundle)
        else:
            # No bundle on this machine: a tmpfs gives its directory one.
            folder = os.path.dirname(bundle)
            self.mount(['-t', 'tmpfs', 'tmpfs'], folder, 'mounting a tmpfs on ' + folder)
            shutil.copy(ca, bundle)

    def write_secret(self, name, text):
        path = os.path.join(self.secrets, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, 'w') as f:
            f.write(text)
        return path

    # ---- the run's secrets ----

    def make_secrets(self):
        pin = random_pin() if self.o.pin is None else self.o.pin
        self.password = random_password() if self.o.password is None else self.o.password
        hosts = self.o.hosts or {'hosts': [host_record(DEVICE_HOST), host_record(SERVER_HOST)]}
        device = next(h for h in hosts['hosts'] if h['host'] == DEVICE_HOST)
        answer = {
            'result': 0, 'host_id': DEVICE_HOST,
            'host_keys': {'km': device['master_key'], 'kt': device['transport_key'],
                          'ka': device['auth_key']},
            'fgw_url': '127.0.0.1', 'eap_pin_id': random_text(23),
            'endpoints': [{'server_host_id': SERVER_HOST, 'server_app_id': 'app'}],
        }
        # The relay's host table is also the application server's key file.
        self.hosts_file = self.write_secret('hosts.json', json.dumps(hosts))
        self.answer_file = self.write_secret('answer.json', json.dumps(answer))
        self.pin_file = self.write_secret('pin', pin + '\n')
        # With --refuse-pin the application server holds another PIN than the
        # user's, so the EAP step fails.
        server_pin = 'x' + pin if self.o.refuse_pin else pin
        self.server_pin_file = self.write_secret('server-pin', server_pin + '\n')
        self.password_file = self.write_secret('password', self.password + '\n')

    # ---- the service ----

    def start(self, name, label, argv):
        child = Child(name, label, argv, os.path.join(self.o.workdir, name + '.log'),
                      self.o.workdir, self.o.verbose)
        self.children.append(child)
        with open(os.path.join(self.o.workdir, 'children'), 'a') as f:
            f.write('%d %s\n' % (child.process.pid, name))
        return child

    def ready(self, child, pattern):
        """Waits for |child|'s ready line; its match."""
        regex = re.compile(pattern)
        found = []

        def seen():
            found.extend(m for m in map(regex.search, child.lines) if m)
            return bool(found)

        if not self.pump(seen, READY_SECONDS):
            raise child.failure('did not become ready within %d s' % READY_SECONDS)
        return found[0]

    def start_service(self):
        b = self.o.build_dir
        relay = self.start('relay', 'relay test peer',
                           [os.path.join(b, 'relay-test-peer'), '--listen', '127.0.0.1:0',
                            '--hosts', self.hosts_file])
        relay_port = int(self.ready(relay, r'relay-test-peer listening 127\.0\.0\.1:(\d+)').group(1))
        # Port mode 1: the gateways reach the relay at base + 20000.
        base = str(relay_port - 20000)
        gateways = {}
        for mode, name, label in (('fgw', 'front', 'front gateway'),
                                  ('bgw', 'back', 'back gateway')):
            gateway = self.start(name, label, [
                os.path.join(b, 'oxa-gateway'), '--mode', mode, '--listen', '127.0.0.1:0',
                '--relay', '127.0.0.1', '--relay-port-mode', '1', '--relay-port-base', base])
            gateways[name] = int(self.ready(
                gateway, r'oxa-gateway listening 127\.0\.0\.1:(\d+) endpoint=').group(1))
        server = self.start('server', 'application server', [
            os.path.join(b, 'app-server-peer'), '--host', str(SERVER_HOST),
            '--bgw', '127.0.0.1:%d' % gateways['back'], '--keys', self.hosts_file,
            '--listen-port', '443', '--eap-peer',
            os.path.join(ROOT, 'tests', 'transport', 'eap_peer.py'),
            '--pin-file', self.server_pin_file,
            '--log-file', os.path.join(self.o.workdir, 'server-debug.log'),
            '--policy-file', POLICY_FILE, '--policy-id', str(POLICY_ID),
            '--policy-version', str(POLICY_VERSION)])
        self.ready(server, r'app-server-peer layer-one up host=%d' % SERVER_HOST)
        otap = self.start('otap', 'provisioning stand-in', [
            sys.executable, os.path.join(ROOT, 'tools', 'otap_test_server', 'otap_test_server.py'),
            '--cert', os.path.join(self.secrets, 'server.pem'),
            '--key', os.path.join(self.secrets, 'server.key'), '--suffix', otap_suffix(),
            '--pin-file', self.pin_file, '--record', os.path.join(self.secrets, 'otap.body'),
            '--answer', self.answer_file, '--lifetime', '86400'])
        otap_port = int(self.ready(otap, r'READY (\d+)').group(1))
        self.clock.say('service: provisioning, relay, front gateway, back gateway, '
                       'application server ready')
        return otap_port, gateways['front']

    # ---- the host ----

    def write_config(self, otap_port, front_port):
        with open(os.path.join(ROOT, 'tools', 'oxa-host', 'demo.conf')) as f:
            lines = f.read().splitlines()
        values = {'dev_prov_provision_url': 'https://localhost:%d/otap' % otap_port,
                  'fgw_port': str(front_port)}
        out = []
        for line in lines:
            key = line.split('=', 1)[0].strip()
            out.append('%s=%s' % (key, values[key]) if key in values and '=' in line else line)
        path = os.path.join(self.o.workdir, 'demo.conf')
        with open(path, 'w') as f:
            f.write('\n'.join(out) + '\n')
        return path

    def on_host_line(self, line):
        m = re.match(r'status: ([^/]+)/([^/]+)(?:/(.+))?$', line)
        if m:
            provision, launch, sub = m.groups()
            self.statuses.append((self.clock.now(), provision, launch, sub))
            if launch == 'Activating' and self.stopping is None:
                self.furthest = sub
                meaning = STEPS.get(sub, ('', ''))[0]
                self.clock.say('%s%s' % (sub, ' - ' + meaning if meaning else ''))
            elif launch == 'Running' and self.stopping is None:
                self.running_at = self.clock.now()
                self.clock.say('Running - the device is enrolled and connected')
            elif launch in FAILURE_STATUSES and self.stopping is None:
                self.failure = '%s/%s' % (launch, sub) if sub else launch
                hint = FAILURE_HINTS.get(sub)
                self.clock.say('%s%s' % (self.failure, ' - ' + hint if hint else ''))
            return
        m = re.match(r'event: (\w+)', line)
        if m:
            if m.group(1) == 'UserCredentialValidation' and self.stopping is None:
                self.clock.say('UserCredentialValidation - the password checked against the '
                               'policy\'s strength rule')
            if m.group(1) == 'DeviceStopedIndication':
                self.stopped = True

    def road_over(self):
        return self.running_at is not None or self.failure is not None

    def run_host(self, otap_port, front_port):
        config = self.write_config(otap_port, front_port)
        self.host = self.start('host', 'host program', [
            os.path.join(self.o.build_dir, 'oxa-host'), '--config', config,
            '--lib', os.path.join(self.o.build_dir, 'liboxa.so'), '--username', USERNAME,
            '--pin-file', self.pin_file, '--password-file', self.password_file])
        try:
            finished = self.pump(lambda: self.road_over() or self.host.closed, ROAD_SECONDS)
            if self.host.closed and not self.road_over():
                raise Failure('the host program exited (status %s) before the road ended' %
                              self.host.process.wait())
            if not finished:
                raise Failure('no Running and no failure status within %d s' % ROAD_SECONDS)
            if self.running_at is not None and self.o.keep:
                self.clock.say('staying Running (--keep): press Ctrl-C to stop')
                self.pump(lambda: self.host.closed, None)
        except Interrupted:
            self.clock.say('stop asked' if self.running_at is not None else 'interrupted')
        finally:
            self.stop_host()

    def stop_host(self):
        """StopEngine through the host program (it calls it on SIGTERM) and
        the wait for DeviceStopedIndication."""
        if self.host.closed:
            return
        self.stopping = self.clock.now()
        self.clock.say('stopping the engine (StopEngine)')
        self.host.process.send_signal(signal.SIGTERM)
        self.pump(lambda: self.stopped and self.host.closed, STOP_SECONDS, interruptible=False)
        if self.stopped:
            self.clock.say('engine stopped (DeviceStopedIndication)')
        else:
            self.clock.say('the engine did not report its stop within %d s' % STOP_SECONDS)

    # ---- the end ----

    def end_children(self):
        """Every child by its process id: SIGTERM, SIGKILL after a deadline;
        then whatever still runs in this namespace (the EAP co-process)."""
        for child in reversed(self.children):
            if child.process.poll() is None:
                if child.process.stdin:
                    child.process.stdin.close()
                child.process.terminate()
        deadline = time.monotonic() + KILL_SECONDS
        for child in reversed(self.children):
            try:
                child.process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                child.process.kill()
                child.process.wait()
        # A co-process may hold a child's output pipe: end it before the last
        # reads, which then meet the end of every pipe.
        end_namespace_processes()
        for child in self.children:
            while not child.closed and select.select([child.fd], [], [], KILL_SECONDS)[0]:
                child.read()
            child.log.close()

    def hand_over(self):
        """Run through sudo: the working directory goes to the user who
        asked, so the logs can be read without root."""
        uid, gid = os.environ.get('SUDO_UID'), os.environ.get('SUDO_GID')
        if not uid or not gid or not uid.isdigit() or not gid.isdigit():
            return
        for folder, names, files in os.walk(self.o.workdir):
            for path in [folder] + [os.path.join(folder, n) for n in files]:
                os.lchown(path, int(uid), int(gid))

    def unmount(self):
        for target in reversed(self.mounts):
            subprocess.run(['umount', target], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mounts = []
        if os.path.isdir(os.path.join(self.o.workdir, 'secrets')):
            try:
                os.rmdir(os.path.join(self.o.workdir, 'secrets'))
            except OSError:
                pass

    def summary(self):
        print('summary:')
        for at, provision, launch, sub in self.statuses:
            print('  %6.2f s  %s/%s%s' % (at, provision, launch, '/' + sub if sub else ''))
        print('  round trips: the gateways report none')
        print('\n'.join(self.installed_policy()))
        print('  logs in %s:' % self.o.workdir)
        for child in self.children:
            print('    %-16s %s' % (child.name + '.log', 'output of the ' + child.label))
        for name, what in (('debug.log', 'the engine\'s own log'),
                           ('server-debug.log', 'the application server\'s log')):
            if os.path.exists(os.path.join(self.o.workdir, name)):
                print('    %-16s %s' % (name, what))

    def installed_policy(self):
        """The policy set as the device stored it: read back from its
        encrypted database once the engine has stopped, with the key the
        engine made (the password, then the device UUID of the bootstrap
        database). The key goes to sqlcipher on its standard input."""
        if self.running_at is None or not self.stopped:
            return ['  policy: none installed']
        boots = [n for n in os.listdir(self.o.workdir) if n.endswith('.bootstrap.db')]
        if len(boots) != 1:
            return ['  policy: no device database in the working directory']
        boot = os.path.join(self.o.workdir, boots[0])
        with sqlite3.connect('file:%s?mode=ro' % boot, uri=True) as db:
            row = db.execute("SELECT attr_value FROM host_bootstrap "
                             "WHERE attr_name='korvane.oxad.device_uuid'").fetchone()
        key = self.password + (row[0] if row else '')
        script = ("PRAGMA key='%s';\n.mode list\n.separator ' '\n"
                  "SELECT id, version FROM policy_set;\n"
                  "SELECT name, CASE is_enabled WHEN 1 THEN 'enabled' ELSE 'disabled' END, params "
                  "FROM policy_rule ORDER BY name;\n" % key.replace("'", "''"))
        result = subprocess.run(['sqlcipher', '-batch', boot[:-len('.bootstrap.db')] + '.db'],
                                input=script, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        rows = result.stdout.splitlines()
        if result.returncode != 0 or not rows or len(rows[0].split()) != 2:
            return ['  policy: the device database did not open (sqlcipher: %s)' %
                    ' '.join(rows[-1:])]
        set_id, version = rows[0].split()
        return (['  policy: set %s, version %s, stored in the device\'s database:' %
                 (set_id, version)] + ['    ' + rule for rule in rows[1:]])


# ---- helpers ----

def random_text(length, alphabet=string.ascii_letters + string.digits):
    return ''.join(secrets.choice(alphabet) for _ in range(length))


def random_pin():
    return random_text(8, string.digits)


def random_password():
    """Twenty characters with upper and lower case letters, digits and
    punctuation: strong under any password-strength rule of the service."""
    groups = (string.ascii_uppercase, string.ascii_lowercase, string.digits, '!#%+-.:=?@_')
    chars = [secrets.choice(g) for g in groups]
    chars += [secrets.choice(''.join(groups)) for _ in range(16)]
    secrets.SystemRandom().shuffle(chars)
    return ''.join(chars)


def host_record(host):
    keys = {name: random_text(16) for name in ('master_key', 'transport_key', 'auth_key')}
    return {'host': host, 'result': 0, 'master_key': keys['master_key'],
            'transport_key': keys['transport_key'], 'old_transport_key': keys['transport_key'],
            'auth_key': keys['auth_key'], 'old_auth_key': keys['auth_key']}


def check_private(path):
    st = os.stat(path)
    if st.st_mode & 0o077:
        raise SystemExit(usage_error('%s must not be accessible by group or others (chmod 600)'
                                     % path))


def read_secret(path):
    check_private(path)
    with open(path, encoding='utf-8') as f:
        return f.readline().rstrip('\r\n')


def read_hosts(path):
    check_private(path)
    try:
        with open(path, encoding='utf-8') as f:
            hosts = json.load(f)
        keys = ('master_key', 'transport_key', 'auth_key')
        named = {h['host'] for h in hosts['hosts'] if all(isinstance(h.get(k), str) for k in keys)}
    except (ValueError, KeyError, TypeError, AttributeError):
        named = set()
    if not {DEVICE_HOST, SERVER_HOST} <= named:
        raise SystemExit(usage_error('%s needs a "hosts" list with the keys of hosts %d and %d' %
                                     (path, DEVICE_HOST, SERVER_HOST)))
    return hosts


def otap_suffix():
    """The PIN-hash suffix of the device code, from its one definition."""
    header = os.path.join(ROOT, 'src', 'device', 'provision', 'provision_messages.h')
    with open(header) as f:
        m = re.search(r'kOtapPinHashSuffix\[\]\s*=\s*"([^"\\]*)"', f.read())
    if not m:
        raise Failure('no kOtapPinHashSuffix in ' + header)
    return m.group(1)


def end_namespace_processes():
    """Ends every other process of this network namespace (only what the run
    started can be there, such as the application server's EAP co-process),
    so the namespace goes when the demo exits."""
    own = os.readlink('/proc/self/ns/net')
    for number in (signal.SIGTERM, signal.SIGKILL):
        handles = []
        for entry in os.listdir('/proc'):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                if os.readlink('/proc/%s/ns/net' % entry) != own:
                    continue
                handle = os.pidfd_open(int(entry))
                signal.pidfd_send_signal(handle, number)
                handles.append(handle)
            except OSError:
                pass
        # Not our children: a pidfd turns readable when its process ends.
        deadline = time.monotonic() + KILL_SECONDS
        waiting = list(handles)
        while waiting and time.monotonic() < deadline:
            ended, _, _ = select.select(waiting, [], [], deadline - time.monotonic())
            waiting = [h for h in waiting if h not in ended]
        for handle in handles:
            os.close(handle)
        if not waiting:
            return


def usage_error(text):
    print('scripts/demo: ' + text, file=sys.stderr)
    return 2


def parse_arguments():
    parser = argparse.ArgumentParser(
        prog='scripts/demo',
        description='Runs the local service and the host: one device enrols, brings up both '
                    'layers, authenticates, downloads its policy and reaches Running.')
    parser.add_argument('--keep', action='store_true',
                        help='stay Running until Ctrl-C instead of stopping at once')
    parser.add_argument('--verbose', action='store_true',
                        help='show the engine\'s and the services\' output as it comes')
    parser.add_argument('--workdir', help='the working directory (new or empty); default: a '
                        'fresh one under $TMPDIR')
    parser.add_argument('--build-dir', default=os.path.join(ROOT, 'build'),
                        help='where the programs are (default: build/)')
    parser.add_argument('--pin-file', help='the user\'s PIN (first line; mode 600); default: a '
                        'fresh one')
    parser.add_argument('--password-file', help='the user\'s password (first line; mode 600); '
                        'default: a fresh strong one')
    parser.add_argument('--keys-file', help='the host table with the device\'s (5001) and the '
                        'application server\'s (2) keys, as relay-test-peer reads it (mode '
                        '600); default: fresh keys')
    parser.add_argument('--refuse-pin', action='store_true',
                        help='give the application server another PIN than the user\'s: the '
                        'EAP step fails')
    options = parser.parse_args()
    if options.workdir:
        options.workdir = os.path.abspath(options.workdir)
        if os.path.exists(options.workdir) and (not os.path.isdir(options.workdir) or
                                                os.listdir(options.workdir)):
            raise SystemExit(usage_error('--workdir %s is not a new or empty directory' %
                                         options.workdir))
    options.build_dir = os.path.abspath(options.build_dir)
    for path in (options.pin_file, options.password_file, options.keys_file):
        if path and not os.path.isfile(path):
            raise SystemExit(usage_error('cannot read %s' % path))
    # Read before anything starts: a bad file is bad use.
    options.pin = read_secret(options.pin_file) if options.pin_file else None
    options.password = read_secret(options.password_file) if options.password_file else None
    options.hosts = read_hosts(options.keys_file) if options.keys_file else None
    return options


def main():
    options = parse_arguments()
    clock = Clock()
    if options.workdir:
        os.makedirs(options.workdir, exist_ok=True)
    else:
        options.workdir = tempfile.mkdtemp(prefix='oxa-demo.')
    os.chmod(options.workdir, 0o700)
    demo = Demo(options, clock)
    signal.set_wakeup_fd(demo.wake_w)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, demo.on_signal)
    with open(os.path.join(options.workdir, 'namespaces'), 'w') as f:
        f.write('%s %s\n' % (os.readlink('/proc/self/ns/net'), os.readlink('/proc/self/ns/mnt')))
    clock.say('working directory: %s' % options.workdir)
    status = 1
    problem = None
    try:
        demo.prepare()
        demo.make_secrets()
        otap_port, front_port = demo.start_service()
        demo.run_host(otap_port, front_port)
        if demo.running_at is not None and demo.stopped:
            status = 0
    except Failure as failure:
        clock.say(str(failure))
        problem = str(failure).split(';')[0].split('\n')[0]
    except Interrupted:
        clock.say('interrupted before the road began')
    finally:
        demo.end_children()
        demo.unmount()
        demo.hand_over()
    demo.summary()
    if status == 0:
        print('result: Running after %.1f s; the engine and the service stopped' % demo.running_at)
    elif demo.failure:
        print('result: %s' % demo.failure)
    elif problem:
        print('result: no Running: %s' % problem)
    elif demo.interrupted:
        print('result: interrupted before Running')
    else:
        print('result: stopped before Running')
    # A road that ran out of time names the step it waited for.
    timed_out = demo.failure is None or demo.failure.endswith('/Provision_Timeout')
    if status != 0 and timed_out and demo.furthest and demo.running_at is None:
        step = STEPS.get(demo.furthest, ('', 'the next step'))[1]
        print('the road stopped at %s; missing: %s' % (demo.furthest, step))
    sys.stdout.flush()
    return status


if __name__ == '__main__':
    sys.exit(main())
