#!/usr/bin/env python3
"""The application-server test peer and the EAP server behind it.

  app_server_peer_test.py APP_SERVER_PEER RELAY_TEST_PEER OXA_GATEWAY EAP_PEER

EapServe drives eap_peer.py --serve as the peer does, with a device side
built from the layouts (eap_device.py). AppServerPeer starts the relay test
peer, a back gateway and app-server-peer on loopback, and plays the device's
64 through the relay."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eap_device  # noqa: E402

PEER, RELAY, GATEWAY, EAP = sys.argv[1:5]
PREFIX = b'RyEn'  # the engine nonce prefix the device and the server share
PIN = b'pin-SECRET-4711'
S = 2
DEVICE = 5001
HOSTS = ('{"hosts":[{"host":%d,"result":0,"master_key":"smSECRETq1w2e3r4",'
         '"transport_key":"stSECRETa9s8d7f6","old_transport_key":"stSECRETa9s8d7f6",'
         '"auth_key":"saSECRETz1x2c3v4","old_auth_key":"saSECRETz1x2c3v4"}]}' % S)
SECRETS = [PIN, b'smSECRET', b'stSECRET', b'saSECRET', PIN.hex().encode()]
DEADLINE = 20.0


class Child:
    """A child process whose standard output is read as it comes."""

    def __init__(self, argv, cwd, stdin=subprocess.PIPE):
        self.err_path = os.path.join(cwd, os.path.basename(argv[0]) + '.err')
        with open(self.err_path, 'wb') as err:
            self.process = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                            stderr=err)
        self.text = b''

    def wait_for(self, needle, after=0, seconds=DEADLINE):
        """Where |needle| starts in the output after |after|; fails at the
        deadline."""
        needle = needle.encode() if isinstance(needle, str) else needle
        end = time.monotonic() + seconds
        while True:
            at = self.text.find(needle, after)
            if at >= 0:
                return at
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError('no %r in %r' % (needle, self.text[-2000:]))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError('output ended without %r: %r' % (needle, self.text))
                self.text += chunk

    def line_after(self, prefix, after=0):
        at = self.wait_for(prefix, after)
        end = self.wait_for(b'\n', at)
        return self.text[at + len(prefix):end].decode()

    def send(self, line):
        self.process.stdin.write(line.encode() + b'\n')
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=DEADLINE)

    def stderr(self):
        with open(self.err_path, 'rb') as err:
            return err.read()


class EapServe(unittest.TestCase):
    """eap_peer.py --serve against an independent device side."""

    def setUp(self):
        self.eap = subprocess.Popen([sys.executable, EAP, '--serve', '--prefix', PREFIX.hex()],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.eap.stdin.write(PIN + b'\n')
        self.eap.stdin.flush()

    def tearDown(self):
        self.eap.stdin.close()
        self.assertEqual(0, self.eap.wait(timeout=DEADLINE))

    def ask(self, command, data):
        self.eap.stdin.write(b'%s %s\n' % (command.encode(), data.hex().encode()))
        self.eap.stdin.flush()
        return self.eap.stdout.readline().decode().split()

    def test_two_devices_each_get_their_own_keys(self):
        # Interleaved, so each exchange must be kept by its own host id.
        devices = [eap_device.Device(host, PIN, PREFIX) for host in (DEVICE, DEVICE + 7)]
        for device in devices:
            words = self.ask('req', device.request())
            self.assertEqual('ok', words[0])
            self.assertEqual(0, device.answer(bytes.fromhex(words[1])))
        for device in devices:
            words = self.ask('info', device.info())
            self.assertEqual(['ok', 6], [words[0], len(words)], words)
            device.confirm(bytes.fromhex(words[1]))
            self.assertEqual([k.hex() for k in device.keys()], words[2:5])
            self.assertEqual(str(0xC0DE1234), words[5])
        self.assertNotEqual(devices[0].keys(), devices[1].keys())

    def test_refusals(self):
        # A request that fails its checks gets a non-zero result back, and
        # no exchange is kept for its host.
        wrong = eap_device.Device(DEVICE, b'another-pin', PREFIX)
        cut = eap_device.Device(DEVICE + 2, PIN, PREFIX)
        for device, data, reason in [(wrong, wrong.request(), 'proof'),
                                     (cut, cut.request()[:100], 'length')]:
            with self.subTest(reason=reason):
                words = self.ask('req', data)
                self.assertEqual('refused', words[0], words)
                self.assertEqual(1, device.answer(bytes.fromhex(words[1])))
                self.assertIn(reason, ' '.join(words[2:]))
                self.assertEqual(['bad', 'no', 'request', 'seen'], self.ask('info', data))
        device = eap_device.Device(DEVICE + 1, PIN, PREFIX)
        for command, data in [('info', device.request()),  # a 68 before any 64
                              ('nope', device.request())]:
            with self.subTest(command=command, length=len(data)):
                self.assertEqual('bad', self.ask(command, data)[0])


class AppServerPeer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='app_server_peer_')
        self.hosts = os.path.join(self.dir, 'hosts.json')
        with open(self.hosts, 'w') as f:
            f.write(HOSTS)
        self.pin = os.path.join(self.dir, 'pin')
        with open(os.open(self.pin, os.O_WRONLY | os.O_CREAT, 0o600), 'wb') as f:
            f.write(PIN + b'\n')
        self.children = []

    def tearDown(self):
        for child in self.children:
            child.stop()

    def start(self, argv, **kwargs):
        child = Child(argv, self.dir, **kwargs)
        self.children.append(child)
        return child

    def args(self, **changes):
        values = {'--host': str(S), '--bgw': '127.0.0.1:9', '--keys': self.hosts,
                  '--listen-port': '443', '--eap-peer': EAP, '--pin-file': self.pin}
        values.update(changes)
        argv = [PEER]
        for flag, value in values.items():
            if value is not None:
                argv += [flag, value]
        return argv

    def test_bad_arguments_exit_2_with_the_reason(self):
        open_pin = os.path.join(self.dir, 'open_pin')
        with open(open_pin, 'wb') as f:
            f.write(PIN)
        os.chmod(open_pin, 0o644)
        other_keys = os.path.join(self.dir, 'other.json')
        with open(other_keys, 'w') as f:
            f.write(HOSTS.replace('"host":%d' % S, '"host":77'))
        # A content of 65507 bytes makes a datagram of 65527, the most a Tolm
        # datagram socket carries; one byte more does not fit.
        policy, big_policy = (os.path.join(self.dir, name) for name in ('policy', 'big_policy'))
        for path, size in ((policy, 65507), (big_policy, 65508)):
            with open(path, 'wb') as f:
                f.write(b' ' * size)
        with_policy = {'--policy-file': policy, '--policy-id': '3', '--policy-version': '10'}
        cases = [
            ({'--host': None}, '--host is required'),
            ({'--host': '0'}, '--host needs a host id'),
            ({'--bgw': '127.0.0.1'}, '--bgw needs'),
            ({'--bgw': 'localhost:80'}, '--bgw needs'),
            ({'--listen-port': '70000'}, '--listen-port is 1 to 65535'),
            ({'--pin-file': open_pin}, 'not be readable by group or others'),
            ({'--pin-file': os.path.join(self.dir, 'none')}, 'cannot open the PIN file'),
            ({'--keys': other_keys}, 'no entry for host 2'),
            ({'--keys': self.pin}, 'host file'),
            ({'--eap-peer': os.path.join(self.dir, 'none.py')}, 'cannot read the EAP peer'),
            ({'--frobnicate': 'x'}, 'unknown argument --frobnicate'),
            ({'--stun': ','}, '--stun needs HOST[,HOST]'),
            ({'--stun': '198.18.0.10,,198.18.0.20'}, '--stun needs HOST[,HOST]'),
            ({'--stun-port': '3478'}, '--stun-port goes with --stun'),
            ({'--stun': '127.0.0.1', '--stun-port': '0'}, '--stun-port is 1 to 65535'),
            (dict(with_policy, **{'--policy-file': big_policy}), 'datagram of 65528 bytes'),
            (dict(with_policy, **{'--policy-file': os.path.join(self.dir, 'none')}),
             'cannot read the policy file'),
            (dict(with_policy, **{'--policy-version': None}), 'go together'),
            ({'--policy-id': '3'}, 'go together'),
            (dict(with_policy, **{'--policy-id': '-1'}), '--policy-id is 0 to'),
            # The largest file passes the checks: the run stops at the next
            # bad argument.
            (dict(with_policy, **{'--keys': self.pin}), 'host file'),
        ]
        for changes, reason in cases:
            with self.subTest(changes=changes):
                run = subprocess.run(self.args(**changes), capture_output=True, timeout=DEADLINE)
                self.assertEqual(2, run.returncode, run.stderr)
                self.assertIn(reason.encode(), run.stderr)
                self.assertNotIn(PIN, run.stderr + run.stdout)

    def start_road(self, *extra):
        """The relay test peer, a back gateway on it and app-server-peer
        (with |extra| arguments); returns them once layer one is up and S is
        registered."""
        relay = self.start([RELAY, '--listen', '127.0.0.1:0', '--hosts', self.hosts])
        relay_port = int(relay.line_after(b'relay-test-peer listening 127.0.0.1:'))
        gateway = self.start([GATEWAY, '--mode', 'bgw', '--listen', '127.0.0.1:0', '--relay',
                              '127.0.0.1', '--relay-port-mode', '1', '--relay-port-base',
                              str(relay_port - 20000)])
        gateway_port = gateway.line_after(b'oxa-gateway listening 127.0.0.1:').split()[0]
        peer = self.start(self.args(**{'--bgw': '127.0.0.1:' + gateway_port,
                                       '--log-file': os.path.join(self.dir, 'peer.log')})
                          + list(extra))
        peer.wait_for('app-server-peer layer-one up host=%d\n' % S)
        relay.wait_for('recv RYL_RELAY_MSG_REGI_REQ link=1 host=%d' % S)
        return relay, gateway, peer

    def test_layer_one_and_the_eap_answers_through_the_relay(self):
        relay, gateway, peer = self.start_road()
        # The device's 64 reaches S through the relay and the back gateway;
        # S's 252-byte answer goes back to the relay addressed to the device.
        rows = [(b'wrong-pin', 'app-server-peer eap refused device=%d\n' % DEVICE),
                (PIN, None)]
        for pin, line in rows:
            with self.subTest(pin=pin):
                device = eap_device.Device(DEVICE, pin, PREFIX)
                after = len(relay.text)
                out_after = len(peer.text)
                relay.send('ctrl 64 %d %d %s' % (DEVICE, S, device.request().hex()))
                relay.wait_for('target=%d origin=%d ind=64 len=252' % (DEVICE, S), after)
                if line:
                    peer.wait_for(line, out_after)
                else:
                    self.assertNotIn(b'refused', peer.text[out_after:])
        # A 68 without the exchange's key is refused: no keys are stored.
        relay.send('ctrl 68 %d %d %s' % (DEVICE, S, eap_device.Device(DEVICE, PIN, PREFIX)
                                        .request().hex()))
        # An indication naming another host than its sender is dropped.
        relay.send('ctrl 64 %d %d %s' % (DEVICE + 1, S, eap_device.Device(DEVICE, PIN, PREFIX)
                                        .request().hex()))
        relay.send('ctrl 64 %d %d %s' % (DEVICE, S, eap_device.Device(DEVICE, PIN, PREFIX)
                                        .request().hex()))
        relay.wait_for('ind=64 len=252', relay.text.rfind(b'ind=64 len=252') + 1)
        self.assertNotIn(b'eap done', peer.text)
        self.assertNotIn(b'target=%d origin=%d ind=64' % (DEVICE + 1, S), relay.text)

        # SIGTERM ends every child with status 0.
        for child in (peer, gateway, relay):
            self.assertEqual(0, child.stop())
        with open(os.path.join(self.dir, 'peer.log'), 'rb') as f:
            log = f.read()
        for what, text in [('output', peer.text), ('stderr', peer.stderr()), ('log', log),
                           ('gateway', gateway.stderr())]:
            for secret in SECRETS:
                self.assertNotIn(secret, text, '%s holds a secret' % what)

    def test_stun_servers_give_layer_two_a_direct_connection(self):
        """With --stun the socket system attaches a direct connection whose
        STUN clients ask the servers named; --echo listens on S's echo
        port."""
        relay, gateway, peer = self.start_road('--stun', '127.0.0.2,127.0.0.3', '--stun-port',
                                               '3479', '--echo')
        self.assertEqual(0, peer.stop())
        with open(os.path.join(self.dir, 'peer.log'), 'rb') as f:
            log = f.read()
        for line in (b'server_addr_list_[0]: 127.0.0.2', b'server_addr_list_[1]: 127.0.0.3',
                     b'app-server-peer echo on port 7'):
            self.assertIn(line, log)
        self.assertNotIn(b'layer-one direct connection not built', log)
        self.assertNotIn(b'echo not available', peer.text)

    def test_closing_standard_input_stops_the_peer(self):
        relay, gateway, peer = self.start_road()
        peer.process.stdin.close()
        self.assertEqual(0, peer.process.wait(timeout=DEADLINE))


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
