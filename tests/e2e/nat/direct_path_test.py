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
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nat_cast import (DEVICE, SECRETS, Cast, Child, Tools, check, counters,  # noqa: E402
                      failures, write)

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
    # The idle time-out in traffic shortened from 30 s to 12 s, so the row
    # takes seconds, not a minute.
    'cut-after-4mib': dict(nat=[], hold_at=4 * MIB, bypass=True, nat_type=2, path='cut',
                           params=['system:quic_connection_timeout_ue=12']),
    # The stranger's datagrams reach the target's direct socket through its
    # full cone (a port-restricted NAT would drop them before any code of
    # ours saw them).
    'stranger': dict(nat=['--nat-a', 'port-restricted', '--nat-b', 'full-cone', '--stranger'],
                     device=['--announce-hole-test'], stranger=True, bypass=True, nat_type=2,
                     path='direct'),
    'wrong-txid': dict(nat=[], stun2=['--misbehave', 'wrong-txid'], bypass=False, nat_type=0,
                       path='relay'),
}

# The stranger: well-formed probes and data datagrams from two ports to
# both public endpoints (argv), round after round, until its input closes.
STRANGER = r'''
import os, select, socket, sys
targets = []
for text in sys.argv[1:]:
    ip, _, port = text.rpartition(':')
    if ip and port.isdigit():
        targets.append((ip, int(port)))
sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for s in sockets:
    s.bind(('198.18.0.66', 0))
print('stranger sending', flush=True)
sent = 0
while targets and sent < 20000:
    for s in sockets:
        port = s.getsockname()[1]
        for target in targets:
            s.sendto(b'port=%d ,send from 198.18.0.66:%d\0' % (target[1], port), target)
            s.sendto(os.urandom(1200), target)
            sent += 2
    # Paced by the wait for the end of the input.
    if select.select([sys.stdin], [], [], 0.02)[0] and not sys.stdin.read(1):
        break
print('stranger sent %d' % sent, flush=True)
'''


def run_row(row, work):
    cast = Cast(work, Tools(NAT_DEVICE, GATEWAY, RELAY, PEER, EAP, POLICY, STUN))
    try:
        port = cast.start(row.get('stun2', ()))
        if port is None:
            return
        peer = cast.peer
        extra = ['--stop-on-line', '--bytes', str(DATA), '--seed', '29',
                 '--bypass-wait-ms', '60000' if row['bypass'] is not None else '20000']
        extra += row.get('device', [])
        if 'hold_at' in row:
            extra += ['--hold-at', str(row['hold_at'])]
        device = cast.device(NAT_DEVICE, port, extra, row.get('params', ()))
        device_dir = os.path.join(work, 'device')
        if device.line('nat_device running', 150) is None:
            return
        stranger = None
        if row.get('stranger'):
            hole = device.line('nat_device hole-test ', 90)
            ends = dict(re.findall(r'(\w+)=(\S+)', hole or ''))
            stranger = Child('stranger', 'stranger', [
                sys.executable, '-c', STRANGER, ends.get('self', ''), ends.get('remote', '')], work)
            check(stranger.wait_for('stranger sending', 10) >= 0, 'the stranger did not start')
        bypass = device.line('nat_device bypass ', 90)
        if stranger is not None:
            stranger.process.stdin.close()
            check(stranger.process.wait(timeout=20) == 0, 'the stranger failed')
            sent = stranger.line('stranger sent ', 5)
            returned = counters('stranger')
            print('stranger sent %s; counters %r' % (sent, returned), flush=True)
            check(sent is not None and int(sent) > 0, 'the stranger sent nothing')
            check(returned['returned_packets'] == 0,
                  '%d datagrams returned to the stranger' % returned['returned_packets'])
            peer_log = open(os.path.join(work, 'peer.log'), errors='replace').read()
            check('dropped datagram from stranger 198.18.0.66' in peer_log,
                  "the target's direct socket dropped no stranger's datagram")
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
        # The device stops only once the peer saw the stream end: a stop right
        # after the close could take away the connection a lost reset needs.
        try:
            device.send('stop')
        except OSError:
            pass  # it ended already: its exit status says how
        stopped = device.line('nat_device stopped', 60)
        check(device.stop(ending=stopped is not None) == 0, 'the device exit status')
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
        if row['path'] == 'cut':
            # The idle time-out in traffic restarted the by-pass, the device
            # told the target (indication 80) and the target stopped its own.
            check('RylQuicClient::RestartLayerOneByPassMode' in log, 'no by-pass restart')
            check('RYL_CONTROL_IND_STOP_L1_BYPASS' in log, 'no indication 80 sent')
            peer_log = open(os.path.join(work, 'peer.log'), errors='replace').read()
            check('StopByPassIndicationHandler: host %d stops' % DEVICE in peer_log,
                  'the target did not stop its by-pass')
        if row['path'] == 'lan':
            probed = set(re.findall(r'SendProbeBurst send hole test data to (\S+)', log))
            check(probed and all(a.startswith(os.environ['OXA_NAT_PEER'] + ':') for a in probed),
                  "probes went to %r, not the peer's local endpoint" % probed)
    finally:
        for name, status in cast.stop().items():
            if name != 'device':
                check(status == 0, '%s ended with %r on SIGTERM' % (name, status))
        texts = cast.texts()
        if failures:
            for name, text in texts:
                if name.endswith(' output'):
                    write(os.path.join(work, name.replace(' ', '.')), text)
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
