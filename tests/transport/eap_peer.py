#!/usr/bin/env python3
"""The application server's side of the device's layer-two EAP exchange, for
tests, computed independently of the device's own crypto code.

One co-process per test, driven over stdin/stdout, one line per command:
  req <hex of the device's 64> [variant]   -> ok <hex of the answer 64>
  info <hex of the device's 68> [variant]  -> ok <hex of the 69>
  keys                                     -> ok K Kt Ka suite kt_salt ka_salt
  pub                                      -> ok <device public key of the last request>
Any check that fails answers "bad <reason>" instead. Every value is
hexadecimal; integers are little-endian unless the layout says otherwise.

With --serve it is the EAP server of the application-server peer, which
knows only the PIN, the engine nonce prefix and (optionally) the PIN id: the
PIN comes as the first line of stdin (never on the command line), each
device's exchange is kept by the host id its request names, and
  req <hex of the device's 64>   -> ok <hex of the 64 answer>, or
                                    refused <hex of a result-1 answer> <reason>
  info <hex of the device's 68>  -> ok <hex of the 69> K Kt Ka suite
so the 69 also hands the derived master, transport and auth keys back over
the pipe (never to a file or a log).
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import (X25519PrivateKey,
                                                              X25519PublicKey)
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PIN_ITERATIONS = 21122
REQ_FIXED = 344
PLAIN_SIZE = 847
SUITE = 0xC0DE1234


class Bad(Exception):
    pass


def check(condition, reason):
    if not condition:
        raise Bad(reason)


def pin_key(pin, salt):
    return hashlib.pbkdf2_hmac('sha256', pin, salt, PIN_ITERATIONS, 32)


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def padded(text, size):
    raw = text.encode()
    check(len(raw) < size, 'text too long for its field')
    return raw + b'\0' * (size - len(raw))


class Peer:
    def __init__(self, args, pin=None, host=None):
        self.args = args
        self.pin = pin if pin is not None else args.pin.encode()
        self.host = host if host is not None else args.host
        self.prefix = bytes.fromhex(args.prefix)
        self.private = None
        self.device_public = None
        self.request_nonce = None
        self.master = None
        self.c1 = None
        self.keys = None

    # --- 64 ---
    def request(self, data, variant):
        check(len(data) == REQ_FIXED + 32, 'request length %d' % len(data))
        host, version, reserved, nonce, reserved2 = struct.unpack('<III32sI', data[:48])
        (k,) = struct.unpack('>H', data[48:50])
        check(host == self.host, 'host id')
        check(version == 1, 'version')
        check(reserved == 0 and reserved2 == 0, 'reserved words')
        check(k == 32, 'key length')
        public = data[50:82]
        check(data[82:84] == b'\0\0', 'bytes 82 to 83')
        if self.args.app_id is not None:
            check(data[84:148] == padded(self.args.app_id, 64), 'application id')
        if self.args.pin_id is not None:
            check(data[148:212] == padded(self.args.pin_id, 64), 'PIN id')
        check(data[212:340] == b'\0' * 128, 'bytes 212 to 339')
        (n,) = struct.unpack('<I', data[340:344])
        check(n == 32, 'auth length')
        proof = mac(pin_key(self.pin, nonce),
                    struct.pack('<I', host) + public + b'Curve25519')
        check(hmac.compare_digest(proof, data[344:]), 'device proof')
        self.device_public = public
        self.request_nonce = nonce

        self.private = X25519PrivateKey.generate()
        server_public = raw_public(self.private)
        self.master = self.private.exchange(X25519PublicKey.from_public_bytes(public))[:16]
        server_nonce = os.urandom(32)
        key_field = server_public
        if variant == 'm31':
            key_field = server_public[:31]
        auth = mac(pin_key(self.pin, server_nonce), key_field)
        if variant == 'badproof':
            auth = bytes([auth[0] ^ 1]) + auth[1:]
        answer_host = self.host + 1 if variant == 'hostid' else self.host
        result = 7 if variant == 'result7' else 0
        answer_version = 2 if variant == 'version2' else 1
        out = bytearray(252)
        struct.pack_into('<IIII', out, 0, answer_host, answer_version, result, SUITE)
        out[16:48] = server_nonce
        key_length = 200 if variant == 'm200' else len(key_field)
        struct.pack_into('>H', out, 52, key_length)
        out[54:54 + len(key_field)] = key_field
        auth_length = 33 if variant == 'authpast' else len(auth)
        struct.pack_into('<I', out, 216, auth_length)
        out[220:252] = auth
        if variant == 'short11':
            return bytes(out[:11])
        if variant == 'short219':
            return bytes(out[:219])
        return bytes(out)

    # --- 68 -> 69 ---
    def open(self, sealed):
        check(len(sealed) >= 8 + 12, 'ciphertext too short')
        pn = sealed[:8]
        decryptor = Cipher(algorithms.AES(self.master),
                           modes.GCM(self.prefix + pn, sealed[-12:], min_tag_length=12)).decryptor()
        decryptor.authenticate_additional_data(pn)
        return decryptor.update(sealed[8:-12]) + decryptor.finalize()

    def info(self, data, variant):
        check(self.master is not None, 'no request seen')
        host, version = struct.unpack('<II', data[:8])
        check(host == self.host, 'host id')
        if version == 2:
            (j,) = struct.unpack('<I', data[8:12])
            check(len(data) == 12 + j, '68 length')
            pairs = json.loads(data[12:].decode(), object_pairs_hook=list)
            keys = [key for key, _ in pairs]
            check(keys == sorted(keys) and
                  keys == ['device_info', 'device_info_json', 'eap_pin_id'], 'JSON keys')
            fields = dict(pairs)
            if self.args.pin_id is not None:
                check(fields['eap_pin_id'] == self.args.pin_id, 'eap_pin_id')
            c1 = base64.b64decode(fields['device_info'], validate=True)
            info_json = self.open(base64.b64decode(fields['device_info_json'], validate=True))
            if self.args.info_json is not None:
                check(info_json == bytes.fromhex(self.args.info_json), 'device information JSON')
        elif version == 1:
            check(data[8:136] == b'\0' * 128, 'reserved bytes')
            (c,) = struct.unpack('<I', data[136:140])
            check(len(data) == 140 + c, '68 length')
            c1 = data[140:]
            check(c1 == self.c1, 'version-1 C1 differs from version 2')
        else:
            raise Bad('68 version %d' % version)
        self.c1 = c1
        plain = self.open(c1)
        check(len(plain) == PLAIN_SIZE, 'plaintext length')
        if self.args.app_id is not None:
            check(plain[0:64] == padded(self.args.app_id, 64), 'plaintext application id')
        if self.args.user is not None:
            check(plain[64:319] == padded(self.args.user, 255), 'plaintext user name')
        if self.args.record is not None:
            check(plain[319:751] == bytes.fromhex(self.args.record), 'device record')
        info_nonce = plain[751:783]
        kt_salt, ka_salt = plain[783:815], plain[815:847]
        kt = hashlib.pbkdf2_hmac('sha256', self.master, kt_salt, 10, 16)
        ka = hashlib.pbkdf2_hmac('sha256', self.master, ka_salt, 10, 16)
        self.keys = (self.master, kt, ka, kt_salt, ka_salt)

        nonce = self.request_nonce if variant == 'reqnonce' else info_nonce
        auth = mac(self.master, struct.pack('<I', self.host) + nonce)
        answer_host = self.host + 1 if variant == 'hostid' else self.host
        head = {'ask1': (1, 9), 'ask2': (2, 9), 'result4': (2, 4), 'version3': (3, 0),
                'v1': (1, 0)}.get(variant, (2, 0))
        out = struct.pack('<III', answer_host, head[0], head[1])
        if head[0] == 1:
            return out + b'\0' * 128 + struct.pack('<I', len(auth)) + auth
        text = json.dumps({'auth_data': base64.b64encode(auth).decode()})
        if variant == 'noauth':
            text = json.dumps({'other': base64.b64encode(auth).decode()})
        elif variant == 'badjson':
            text = '{"auth_data": '
        elif variant == 'badb64':
            text = json.dumps({'auth_data': '*' * 44})
        raw = text.encode()
        answer = out + struct.pack('<I', len(raw)) + raw
        if variant == 'short15':
            return answer[:15]
        return answer

    def key_line(self):
        check(self.keys is not None, 'no device information seen')
        master, kt, ka, kt_salt, ka_salt = self.keys
        return ' '.join([master.hex(), kt.hex(), ka.hex(), str(SUITE), kt_salt.hex(),
                         ka_salt.hex()])

    def served_keys(self):
        master, kt, ka, _, _ = self.keys
        return ' '.join([master.hex(), kt.hex(), ka.hex(), str(SUITE)])


def request_host(data):
    check(len(data) >= 4, 'no host id')
    return struct.unpack('<I', data[:4])[0]


def refusal(host):
    out = bytearray(252)
    struct.pack_into('<III', out, 0, host, 1, 1)
    return bytes(out)


def run_commands(lines, handle):
    """Answers each command line with "ok <reply>" (or the line |handle|
    returns whole) and a failed check with "bad <reason>"."""
    for line in lines:
        words = line.split()
        if not words:
            continue
        try:
            reply = handle(words)
            print(reply if reply.startswith('refused ') else 'ok ' + reply, flush=True)
        except (Bad, ValueError, KeyError, IndexError, struct.error) as error:
            print('bad', str(error).replace('\n', ' ') or type(error).__name__, flush=True)
        except Exception as error:  # the decryption's InvalidTag, above all
            print('bad', type(error).__name__, flush=True)


def serve(args):
    """The application server's EAP exchanges, one Peer per device host."""
    pin = sys.stdin.readline().rstrip('\n').encode()
    peers = {}

    def handle(words):
        check(len(words) == 2, 'serve takes a command and its data')
        data = bytes.fromhex(words[1])
        host = request_host(data)
        if words[0] == 'req':
            peers[host] = Peer(args, pin=pin, host=host)
            try:
                return peers[host].request(data, '').hex()
            except Bad as error:
                # A request that fails its checks (a wrong PIN above all)
                # is answered with a non-zero result.
                del peers[host]
                return 'refused %s %s' % (refusal(host).hex(), error)
        if words[0] == 'info':
            check(host in peers, 'no request seen')
            answer = peers[host].info(data, '')
            return answer.hex() + ' ' + peers[host].served_keys()
        raise Bad('unknown command')

    run_commands(sys.stdin, handle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--serve', action='store_true',
                        help='the application-server mode (PIN on the first stdin line)')
    parser.add_argument('--pin')
    parser.add_argument('--host', type=int)
    parser.add_argument('--prefix', required=True, help='the engine nonce prefix, hex')
    parser.add_argument('--app-id')
    parser.add_argument('--pin-id')
    parser.add_argument('--user')
    parser.add_argument('--record', help='the 432-byte device record, hex')
    parser.add_argument('--info-json', help='the device information JSON, hex')
    args = parser.parse_args()
    if args.serve:
        serve(args)
        return
    for name in ('pin', 'host', 'app_id', 'pin_id', 'user', 'record', 'info_json'):
        if getattr(args, name) is None:
            parser.error('--%s is required without --serve' % name.replace('_', '-'))
    peer = Peer(args)

    def handle(words):
        variant = words[2] if len(words) > 2 else ''
        if words[0] == 'req':
            return peer.request(bytes.fromhex(words[1]), variant).hex()
        if words[0] == 'info':
            return peer.info(bytes.fromhex(words[1]), variant).hex()
        if words[0] == 'keys':
            return peer.key_line()
        if words[0] == 'pub':
            return peer.device_public.hex()
        raise Bad('unknown command')

    run_commands(sys.stdin, handle)


if __name__ == '__main__':
    main()
