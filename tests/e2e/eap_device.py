"""The device's side of the layer-two EAP exchange, for tests of the
application-server end: it builds the 64 request and the version-2 68 from
the layouts alone and checks the server's 64 answer and 69."""

import base64
import hashlib
import hmac
import json
import os
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import (X25519PrivateKey,
                                                              X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ITERATIONS = 21122


def pin_key(pin, salt):
    return hashlib.pbkdf2_hmac('sha256', pin, salt, ITERATIONS, 32)


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def padded(text, size):
    return text + b'\0' * (size - len(text))


class Device:
    def __init__(self, host, pin, prefix, app_id=b'app', pin_id=b'pin-id'):
        self.host, self.pin, self.prefix = host, pin, prefix
        self.app_id, self.pin_id = app_id, pin_id
        self.private = X25519PrivateKey.generate()
        self.master = None
        self.info_nonce = None
        self.salts = None

    def request(self):
        """The 64: 344 fixed bytes and the 32-byte proof."""
        nonce = os.urandom(32)
        public = self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                        serialization.PublicFormat.Raw)
        out = bytearray(344)
        struct.pack_into('<III32sI', out, 0, self.host, 1, 0, nonce, 0)
        struct.pack_into('>H', out, 48, 32)
        out[50:82] = public
        out[84:148] = padded(self.app_id, 64)
        out[148:212] = padded(self.pin_id, 64)
        struct.pack_into('<I', out, 340, 32)
        proof = mac(pin_key(self.pin, nonce), struct.pack('<I', self.host) + public + b'Curve25519')
        return bytes(out) + proof

    def answer(self, data):
        """Checks the server's 64 answer; its result code (0: the master key
        is agreed)."""
        host, version, result, _suite = struct.unpack('<IIII', data[:16])
        assert len(data) == 252 and host == self.host and version == 1, (len(data), host)
        if result != 0:
            return result
        server_nonce = data[16:48]
        (length,) = struct.unpack('>H', data[52:54])
        server_public = data[54:54 + length]
        (auth_length,) = struct.unpack('<I', data[216:220])
        expected = mac(pin_key(self.pin, server_nonce), server_public)
        assert auth_length == 32 and hmac.compare_digest(expected, data[220:252]), 'server proof'
        self.master = self.private.exchange(X25519PublicKey.from_public_bytes(server_public))[:16]
        return 0

    def seal(self, plain):
        pn = os.urandom(8)
        encryptor = Cipher(algorithms.AES(self.master), modes.GCM(self.prefix + pn)).encryptor()
        encryptor.authenticate_additional_data(pn)
        body = encryptor.update(plain) + encryptor.finalize()
        return pn + body + encryptor.tag[:12]

    def info(self, user=b'erin@example.org'):
        """The version-2 68."""
        self.info_nonce = os.urandom(32)
        self.salts = (os.urandom(32), os.urandom(32))
        plain = (padded(self.app_id, 64) + padded(user, 255) + os.urandom(432) +
                 self.info_nonce + self.salts[0] + self.salts[1])
        fields = {'device_info': base64.b64encode(self.seal(plain)).decode(),
                  'device_info_json': base64.b64encode(self.seal(b'{"os":"linux"}')).decode(),
                  'eap_pin_id': self.pin_id.decode()}
        text = json.dumps(fields, sort_keys=True).encode()
        return struct.pack('<III', self.host, 2, len(text)) + text

    def confirm(self, data):
        """Checks the 69 over the information nonce."""
        host, version, result, length = struct.unpack('<IIII', data[:16])
        assert (host, version, result, len(data)) == (self.host, 2, 0, 16 + length), data[:16]
        auth = base64.b64decode(json.loads(data[16:])['auth_data'])
        assert hmac.compare_digest(auth, mac(self.master, struct.pack('<I', self.host) +
                                             self.info_nonce)), 'confirmation'

    def keys(self):
        """The master, transport and auth keys both ends derive."""
        derive = lambda salt: hashlib.pbkdf2_hmac('sha256', self.master, salt, 10, 16)
        return self.master, derive(self.salts[0]), derive(self.salts[1])
