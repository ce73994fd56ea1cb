#!/usr/bin/env python3
"""The layer-one direct path end to end, one row per run, in the NAT topology
of nat_topology.sh (itself inside tests/netns_wrapper.sh's namespaces).

  direct_path_test.py ROW NAT_DEVICE OXA_GATEWAY RELAY_TEST_PEER APP_SERVER_PEER
                      EAP_PEER POLICY_FILE STUN_TEST_SERVER NAT_TOPOLOGY

The cast, each awaited by its ready line: the OTAP test server (on the
device's loopback, where the device's https://localhost URL reaches it), two
stun_test_server.py in pub, the relay test peer on pub's loopback, both
oxa-gateways on 198.18.0.5, and app-server-peer --echo --stun in srvB. The
device (nat_device) activates in devA, waits for the by-pass result, echoes
seeded data through the peer and stops. The path is judged from outside by
the routers' counters: "direct" means the direct-path counter carried at
least the data and the relay-path counter under a tenth of it; "relay" means
the direct-path counter stayed under 64 KiB (probes only); with both ends
behind one NAT ("lan") the probes go to the peer's local endpoint and the
relay-path counter stays under a tenth of the data.

Run from outside the topology, the script runs itself again through
nat_topology.sh with the row's NAT kinds, then checks that no namespace is
left. Exit status 0 when every check holds, 1 otherwise, 77 skipped."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

(ROW, NAT_DEVICE, GATEWAY, RELAY, PEER, EAP, POLICY, STUN,
 TOPOLOGY) = sys.argv[1:10] if len(sys.argv) == 10 else [None] * 9

MIB = 1 << 20
DATA = 16 * MIB
PROBES_ONLY = 64 * 1024

# Each row: the NAT at A and at B (or one shared NAT), what the device and
# the second STUN server do, and the expected by-pass result and path.
ROWS = {
    'port-restricted': dict(nat=['--nat-a', 'port-restricted', '--nat-b', 'port-restricted'],
                            bypass=True, nat_type=2, path='direct'),
    'none': dict(nat=['--nat-a', 'none', '--nat-b', 'port-restricted'],
                 bypass=True, nat_type=1, path='direct'),
    'symmetric': dict(nat=['--nat-a', 'symmetric', '--nat-b', 'port-restricted'],
                      bypass=False, nat_type=4, path='relay'),
    'symmetric-full-cone': dict(nat=['--nat-a', 'symmetric', '--nat-b', 'full-cone'],
                                bypass=True, nat_type=4, path='direct'),
    'shared': dict(nat=['--shared'], bypass=True, nat_type=2, path='lan'),
    'stun-client-off': dict(nat=[], device=['--stun-off'], bypass=None, path='relay'),
    'loss-2': dict(nat=['--loss', '2'], bypass=True, nat_type=2, path='direct'),
    'loss-5': dict(nat=['--loss', '5'], bypass=True, nat_type=2, path='direct'),
    'cut-after-4mib': dict(nat=[], hold_at=4 * MIB, bypass=True, nat_type=2, path='cut'),
    'wrong-txid': dict(nat=[], stun2=['--misbehave', 'wrong-txid'], bypass=False, nat_type=0,
                       path='relay'),
}

PIN = 'pin-SECRET-4711'
PASSWORD = 'Correct-Horse-9'
DEVICE = 5001
S = 2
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

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAILED: ' + what, file=sys.stderr, flush=True)
    return ok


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
        """The rest of the first line starting with |prefix|, or None."""
        at = self.wait_for(prefix, seconds, after)
        if at < 0 or self.wait_for('\n', seconds, at) < 0:
            check(False, '%s printed no "%s" line: %r' % (self.name, prefix, self.text[-1500:]))
            return None
        end = self.text.index(b'\n', at)
        return self.text[at + len(prefix):end].decode()

    def send(self, line):
        self.process.stdin.write(line.encode() + b'\n')
        self.process.stdin.flush()

    def stop(self, closing_input=False):
        """SIGTERM (or the end of its standard input), then the exit status
        (None when it had to be killed)."""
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
    out = subprocess.run([os.environ['OXA_NAT_TOPOLOGY'], 'counters', namespace], check=True,
                         capture_output=True, text=True).stdout
    return {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', out)}


def write(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as f:
        f.write(text)


def run_row(row, work):
    python = os.environ.get('OXA_PYTHON', sys.executable)
    write(os.path.join(work, 'hosts.json'), HOSTS)
    write(os.path.join(work, 'pin'), PIN + '\n')
    write(os.path.join(work, 'answer.json'), ANSWER)
    suffix = subprocess.run([NAT_DEVICE, '--otap-suffix'], check=True, capture_output=True,
                            text=True).stdout.strip()
    cast = []

    def start(name, namespace, argv, ready, seconds=30):
        child = Child(name, namespace, argv, work)
        cast.append(child)
        return child, child.line(ready, seconds)

    try:
        otap, port = start('otap', 'devA', [
            python, os.environ['OXA_OTAP_SERVER'], '--cert', os.environ['OXA_TEST_SERVER_CERT'],
            '--key', os.environ['OXA_TEST_SERVER_KEY'], '--suffix', suffix, '--pin', PIN,
            '--record', 'otap.body', '--answer', 'answer.json', '--lifetime', '600'], 'READY ')
        stuns = [start('stun%d' % i, 'pub', [python, STUN, '--primary', '%s:%d' % (p, STUN_PORT),
                                              '--alternate', '%s:%d' % (a, STUN_PORT + 1)] + extra,
                       'stun_test_server ready ')[0]
                 for i, (p, a, extra) in enumerate([('198.18.0.10', '198.18.0.11', []),
                                                     ('198.18.0.20', '198.18.0.21',
                                                      row.get('stun2', []))])]
        relay, relay_port = start('relay', 'pub', [RELAY, '--listen', '127.0.0.1:0', '--hosts',
                                                   'hosts.json'],
                                  'relay-test-peer listening 127.0.0.1:')
        if port is None or relay_port is None or not all(s.text for s in stuns):
            return
        gateways = []
        for mode, listen in (('fgw', FRONT_PORT), ('bgw', BACK_PORT)):
            gateway, up = start(mode, 'pub', [
                GATEWAY, '--mode', mode, '--listen', '%s:%d' % (GATEWAY_IP, listen), '--relay',
                '127.0.0.1', '--relay-port-mode', '1', '--relay-port-base',
                str(int(relay_port) - 20000)], 'oxa-gateway listening %s:' % GATEWAY_IP)
            check(gateway.wait_for('endpoint=1\n', 30) >= 0, '%s endpoint up' % mode)
            gateways.append(gateway)
        peer, up = start('peer', 'srvB', [
            PEER, '--host', str(S), '--bgw', '%s:%d' % (GATEWAY_IP, BACK_PORT), '--keys',
            'hosts.json', '--listen-port', '443', '--eap-peer', EAP, '--pin-file', 'pin',
            '--log-file', 'peer.log', '--echo', '--stun', '198.18.0.10,198.18.0.20',
            '--stun-port', str(STUN_PORT), '--policy-file', POLICY, '--policy-id', '3',
            '--policy-version', '10'], 'app-server-peer layer-one up host=')
        if up is None:
            return

        device_dir = os.path.join(work, 'device')
        os.mkdir(device_dir)
        argv = [NAT_DEVICE, '--otap-port', port.strip(), '--gateway-port', str(FRONT_PORT),
                '--pin', PIN, '--password', PASSWORD, '--bytes', str(DATA), '--seed', '29',
                '--bypass-wait-ms', '60000' if row['bypass'] is not None else '20000']
        argv += row.get('device', [])
        if 'hold_at' in row:
            argv += ['--hold-at', str(row['hold_at'])]
        device = Child('device', 'devA', argv, device_dir)
        cast.append(device)
        if device.line('nat_device running', 150) is None:
            return
        bypass = device.line('nat_device bypass ', 90)
        if bypass is None:
            return
        got = dict(re.findall(r'(\w+)=(-?\d+)', bypass))
        if row['bypass'] is None:
            check(got.get('reported') == '0', 'a by-pass result without STUN: ' + bypass)
        else:
            check(got.get('reported') == '1', 'no by-pass result')
            check(got.get('on') == str(int(row['bypass'])), 'by-pass result: ' + bypass)
            check(got.get('nat_type') == str(row['nat_type']), 'device NAT type: ' + bypass)
        if 'hold_at' in row and device.line('nat_device hold sent=', 120) is not None:
            before = counters('natA')
            subprocess.run([os.environ['OXA_NAT_TOPOLOGY'], 'loss', 'natA', '100'], check=True)
            device.send('go')
        transfer = device.line('nat_device transfer ', 300)
        routers = os.environ['OXA_NAT_ROUTERS'].split()
        seen = {r: counters(r) for r in routers}
        print('counters: %r' % seen, flush=True)
        echoed = peer.line('app-server-peer echo device=%d ' % DEVICE, 60)
        stopped = device.line('nat_device stopped', 60)
        check(device.stop() == 0, 'the device exit status')
        if transfer is None or echoed is None or stopped is None:
            return
        t = dict(re.findall(r'(\w+)=(\S+)', transfer))
        e = dict(re.findall(r'(\w+)=(\S+)', echoed))
        check('error' not in t, 'the transfer: ' + transfer)
        check(t.get('sent') == t.get('received') == e.get('bytes') == str(DATA),
              'bytes sent, echoed and received: %s / %s' % (transfer, echoed))
        check(t.get('sent_sha256') == t.get('received_sha256') == e.get('sha256'),
              'SHA-256 of sent, echoed and received: %s / %s' % (transfer, echoed))

        for r, c in seen.items():
            if row['path'] == 'direct':
                check(c['direct_bytes'] >= DATA, '%s direct path carried %d bytes, not the data'
                      % (r, c['direct_bytes']))
                check(c['relay_bytes'] < DATA // 10, '%s relay path carried %d bytes'
                      % (r, c['relay_bytes']))
            elif row['path'] == 'lan':
                # One public address: the direct path stays on the LAN,
                # behind the router, and the gateways carry no data.
                check(c['relay_bytes'] < DATA // 10, '%s relay path carried %d bytes'
                      % (r, c['relay_bytes']))
            elif row['path'] == 'relay':
                check(c['direct_bytes'] < PROBES_ONLY, '%s direct path carried %d bytes'
                      % (r, c['direct_bytes']))
            else:
                # Cut once 4 MiB passed directly: the rest went the relay way.
                check(before['direct_bytes'] >= row['hold_at'],
                      'only %d bytes on the direct path before the cut' % before['direct_bytes'])
                check(c['relay_bytes'] - before['relay_bytes'] >= DATA - row['hold_at'],
                      'the relay path carried %d bytes after the cut'
                      % (c['relay_bytes'] - before['relay_bytes']))
        log = open(os.path.join(device_dir, 'debug.log'), errors='replace').read()
        if row['path'] in ('direct', 'lan'):
            check('bypass:1 ; ' in log, 'no "bypass:1 ; " in debug.log')
        if row['path'] == 'lan':
            probed = set(re.findall(r'SendProbeBurst send hole test data to (\S+)', log))
            check(probed and all(a.startswith(os.environ['OXA_NAT_PEER'] + ':') for a in probed),
                  "probes went to %r, not the peer's local endpoint" % probed)
    finally:
        statuses = {c.name: c.stop(closing_input=c.name == 'otap') for c in cast}
        for name, status in statuses.items():
            if name != 'device':
                check(status == 0, '%s ended with %r on SIGTERM' % (name, status))
        texts = [(c.name + ' output', c.text.decode(errors='replace')) for c in cast]
        if failures:
            for name, text in texts:
                write(os.path.join(work, name.replace(' ', '.')), text)
        for path in ('device/debug.log', 'peer.log', 'device.err', 'peer.err', 'fgw.err',
                     'bgw.err', 'relay.err'):
            full = os.path.join(work, path)
            if os.path.exists(full):
                texts.append((path, open(full, errors='replace').read()))
        for what, text in texts:
            for secret in SECRETS:
                check(secret not in text, 'a secret (%s...) in %s' % (secret[:4], what))


def main():
    if ROW not in ROWS:
        print('usage: %s ROW NAT_DEVICE OXA_GATEWAY RELAY_TEST_PEER APP_SERVER_PEER EAP_PEER '
              'POLICY_FILE STUN_TEST_SERVER NAT_TOPOLOGY\nrows: %s'
              % (sys.argv[0], ' '.join(ROWS)), file=sys.stderr)
        return 2
    if 'OXA_NAT_TOPOLOGY' not in os.environ:
        if os.environ.get('OXA_NETNS') != '1':
            print('SKIPPED: run through tests/netns_wrapper.sh (no private network)')
            return 77
        status = subprocess.call([TOPOLOGY] + ROWS[ROW]['nat'] +
                                 ['--', sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
        left = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True).stdout
        if left.strip():
            print('FAILED: namespaces left: ' + left, file=sys.stderr)
            return 1
        return status
    work = tempfile.mkdtemp(prefix='oxa_nat_%s_' % ROW)
    run_row(ROWS[ROW], work)
    if failures:
        print('files kept in ' + work, file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print('row %s: every check held' % ROW)
    return 0


if __name__ == '__main__':
    sys.exit(main())
