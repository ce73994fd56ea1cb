"""The cast of the direct-path runs in the NAT topology of nat_topology.sh:
the programs, each started in its namespace and awaited by its ready line,
and the device's activation material. direct_path_test.py runs its rows with
it; a benchmark's run script can start the same cast around its own device
program (one that takes nat_device's activation options).

  cast = Cast(work, Tools(...))           # the programs' paths
  port = cast.start()                     # the OTAP server's port, or None
  device = cast.device(program, port, [...])
  ...
  cast.stop()                             # exit statuses by name
"""

import collections
import os
import re
import signal
import subprocess
import sys
import threading
import time

# What went wrong, one line each; the caller reports them.
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAILED: ' + what, file=sys.stderr, flush=True)
    return ok


# nat_device (for its OTAP suffix), oxa-gateway, relay-test-peer,
# app-server-peer, eap_peer.py, the policy file, stun_test_server.py.
Tools = collections.namedtuple('Tools', 'device gateway relay peer eap policy stun')

PIN = 'pin-SECRET-4711'
PASSWORD = 'Correct-Horse-9'
DEVICE = 5001  # the device's host id
S = 2  # the application server's
GATEWAY_IP = '198.18.0.5'
FRONT_PORT, BACK_PORT = 9443, 9444
STUN_PORT = 3478
HOSTS = ('{"hosts":[{"host":5001,"result":0,"master_key":"kmSECRETq1w2e3r4",'
         '"transport_key":"ktSECRETa9s8d7f6","old_transport_key":"ktSECRETa9s8d7f6",'
         '"auth_key":"kaSECRETz1x2c3v4","old_auth_key":"kaSECRETz1x2c3v4"},'
         '{"host":2,"result":0,"master_key":"smSECRETq1w2e3r4",'
         '"transport_key":"stSECRETa9s8d7f6","old_transport_key":"stSECRETa9s8d7f6",'
         '"auth_key":"saSECRETz1x2c3v4","old_auth_key":"saSECRETz1x2c3v4"}]}')
ANSWER = ('{"result":0,"host_id":5001,"host_keys":{"km":"kmSECRETq1w2e3r4",'
          '"kt":"ktSECRETa9s8d7f6","ka":"kaSECRETz1x2c3v4"},"fgw_url":"%s",'
          '"eap_pin_id":"eapSECRET-abcd-efgh-ijk","stun_server_host":"198.18.0.10,198.18.0.20",'
          '"stun_server_port":%d,"endpoints":[{"server_host_id":2,"server_app_id":"app"}]}'
          % (GATEWAY_IP, STUN_PORT))
SECRETS = [PIN, PASSWORD, 'kmSECRET', 'ktSECRET', 'kaSECRET', 'smSECRET', 'stSECRET',
           'saSECRET', 'eapSECRET']
SECRETS += [s.encode().hex() for s in (PIN, PASSWORD)]
SECRETS += ['cGluLVNFQ1JFVC00NzEx', 'Q29ycmVjdC1Ib3JzZS05']  # Base64 of the PIN, the password


class Child:
    """A program in a namespace whose standard output a thread reads as it
    comes (a peer that prints a line per record must never block on a full
    pipe)."""

    def __init__(self, name, namespace, argv, cwd):
        self.name = name
        self.err_path = os.path.join(cwd, name + '.err')
        with open(self.err_path, 'wb') as err:
            self.process = subprocess.Popen(['ip', 'netns', 'exec', namespace] + argv, cwd=cwd,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=err)
        self.text = b''
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            with self.changed:
                if chunk:
                    self.text += chunk
                else:
                    self.ended = True
                self.changed.notify_all()
            if not chunk:
                return

    def wait_for(self, needle, seconds, after=0):
        """Where |needle| starts in the output after |after|, or -1 at the
        deadline or the output's end."""
        needle = needle.encode()
        end = time.monotonic() + seconds
        with self.changed:
            while True:
                at = self.text.find(needle, after)
                if at >= 0:
                    return at
                left = end - time.monotonic()
                if left <= 0 or self.ended:
                    return -1
                self.changed.wait(left)

    def line(self, prefix, seconds, after=0):
        """The rest of the first line starting with |prefix|, or None (a
        failure)."""
        at = self.wait_for(prefix, seconds, after)
        if at < 0 or self.wait_for('\n', seconds, at) < 0:
            check(False, '%s printed no "%s" line: %r' % (self.name, prefix, self.text[-1500:]))
            return None
        end = self.text.index(b'\n', at)
        return self.text[at + len(prefix):end].decode()

    def send(self, line):
        self.process.stdin.write(line.encode() + b'\n')
        self.process.stdin.flush()

    def stop(self, closing_input=False, ending=False):
        """SIGTERM (or the end of its standard input), then the exit status
        (None when it had to be killed). A program |ending| by itself gets
        its time first: a signal between its last line and its exit would
        end it with the signal's status."""
        if ending:
            try:
                return self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if closing_input:
            self.process.stdin.close()
        elif self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def counters(namespace):
    """A router's (or the stranger's) named counters, as nat_topology.sh
    prints them."""
    out = subprocess.run([os.environ['OXA_NAT_TOPOLOGY'], 'counters', namespace], check=True,
                         capture_output=True, text=True).stdout
    return {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', out)}


def write(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as f:
        f.write(text)


class Cast:
    """The OTAP test server (on the device's loopback, where the device's
    https://localhost URL reaches it), two stun_test_server.py in pub, the
    relay test peer on pub's loopback, both oxa-gateways on 198.18.0.5 and
    app-server-peer --echo --stun with a policy set in srvB."""

    def __init__(self, work, tools):
        self.work = work
        self.tools = tools
        self.children = []
        self.peer = None

    def _start(self, name, namespace, argv, ready, seconds=30):
        child = Child(name, namespace, argv, self.work)
        self.children.append(child)
        return child, child.line(ready, seconds)

    def start(self, stun2_extra=()):
        """Starts the cast (the second STUN server with |stun2_extra|); the
        OTAP server's port, or None."""
        t = self.tools
        python = os.environ.get('OXA_PYTHON', sys.executable)
        write(os.path.join(self.work, 'hosts.json'), HOSTS)
        write(os.path.join(self.work, 'pin'), PIN + '\n')
        write(os.path.join(self.work, 'answer.json'), ANSWER)
        suffix = subprocess.run([t.device, '--otap-suffix'], check=True, capture_output=True,
                                text=True).stdout.strip()
        _, port = self._start('otap', 'devA', [
            python, os.environ['OXA_OTAP_SERVER'], '--cert', os.environ['OXA_TEST_SERVER_CERT'],
            '--key', os.environ['OXA_TEST_SERVER_KEY'], '--suffix', suffix, '--pin', PIN,
            '--record', 'otap.body', '--answer', 'answer.json', '--lifetime', '600'], 'READY ')
        servers = [('198.18.0.10', '198.18.0.11', ()), ('198.18.0.20', '198.18.0.21', stun2_extra)]
        ready = [self._start('stun%d' % i, 'pub',
                             [python, t.stun, '--primary', '%s:%d' % (p, STUN_PORT),
                              '--alternate', '%s:%d' % (a, STUN_PORT + 1)] + list(extra),
                             'stun_test_server ready ')[1]
                 for i, (p, a, extra) in enumerate(servers)]
        _, relay_port = self._start('relay', 'pub', [t.relay, '--listen', '127.0.0.1:0',
                                                     '--hosts', 'hosts.json'],
                                    'relay-test-peer listening 127.0.0.1:')
        if port is None or relay_port is None or None in ready:
            return None
        for mode, listen in (('fgw', FRONT_PORT), ('bgw', BACK_PORT)):
            gateway, up = self._start(mode, 'pub', [
                t.gateway, '--mode', mode, '--listen', '%s:%d' % (GATEWAY_IP, listen), '--relay',
                '127.0.0.1', '--relay-port-mode', '1', '--relay-port-base',
                str(int(relay_port) - 20000)], 'oxa-gateway listening %s:' % GATEWAY_IP)
            if up is None or not check(gateway.wait_for('endpoint=1\n', 30) >= 0,
                                       '%s endpoint up' % mode):
                return None
        self.peer, up = self._start('peer', 'srvB', [
            t.peer, '--host', str(S), '--bgw', '%s:%d' % (GATEWAY_IP, BACK_PORT), '--keys',
            'hosts.json', '--listen-port', '443', '--eap-peer', t.eap, '--pin-file', 'pin',
            '--log-file', 'peer.log', '--echo', '--stun', '198.18.0.10,198.18.0.20',
            '--stun-port', str(STUN_PORT), '--policy-file', t.policy, '--policy-id', '3',
            '--policy-version', '10'], 'app-server-peer layer-one up host=')
        return port.strip() if up is not None else None

    def device(self, program, otap_port, extra=(), params=()):
        """|program| in devA, in the run's directory "device", with the
        activation's options and |extra|; |params| ("group:name=value") go
        to the engine's logConfig.cfg, read when it starts."""
        device_dir = os.path.join(self.work, 'device')
        os.makedirs(device_dir, exist_ok=True)
        if params:
            write(os.path.join(device_dir, 'logConfig.cfg'),
                  ''.join('param.%s\n' % p for p in params))
        argv = [program, '--otap-port', otap_port, '--gateway-port', str(FRONT_PORT), '--pin',
                PIN, '--password', PASSWORD] + list(extra)
        child = Child('device', 'devA', argv, device_dir)
        self.children.append(child)
        return child

    def stop(self):
        """Ends every program (the OTAP server by closing its input); their
        exit statuses by name."""
        return {c.name: c.stop(closing_input=c.name == 'otap') for c in self.children}

    def texts(self):
        """What the programs printed and wrote, as (name, text), for the
        secrets check and a failure's files."""
        texts = [(c.name + ' output', c.text.decode(errors='replace')) for c in self.children]
        for path in ('device/debug.log', 'peer.log', 'device/device.err', 'peer.err', 'fgw.err',
                     'bgw.err', 'relay.err'):
            full = os.path.join(self.work, path)
            if os.path.exists(full):
                texts.append((path, open(full, errors='replace').read()))
        return texts
