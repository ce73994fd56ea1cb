#!/usr/bin/env python3
"""Independent oracle for the crypto tests (python3-cryptography and openssl).

Every argument and result is hex; the C++ tests call one subcommand per case.
"""
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def hmac_sm3(key, msg):
    h = hmac.HMAC(key, hashes.SM3())
    h.update(msg)
    return h.finalize()


def sm4_ctr(key, counter, data):
    enc = Cipher(algorithms.SM4(key), modes.CTR(counter)).encryptor()
    return enc.update(data) + enc.finalize()


def sm4g_seal(key, prefix, packet_number, aad, plaintext):
    counter = prefix + struct.pack('<Q', packet_number) + bytes(4)
    ct = sm4_ctr(key, counter, plaintext)
    return ct + hmac_sm3(key, aad + ct)[:12]


def aes_gcm12_open(key, nonce, aad, sealed):
    ct, tag = sealed[:-12], sealed[-12:]
    dec = Cipher(algorithms.AES(key), modes.GCM(nonce, tag, min_tag_length=12)).decryptor()
    dec.authenticate_additional_data(aad)
    return dec.update(ct) + dec.finalize()


def x25519(private, peer):
    try:
        key = X25519PrivateKey.from_private_bytes(private)
        return key.exchange(X25519PublicKey.from_public_bytes(peer)).hex()
    except ValueError:
        return 'refused'


def cert_set_hash(directory):
    h = 0xcbf29ce484222325
    for name in sorted(os.listdir(directory)):
        if not name.endswith('.der'):
            continue
        data = open(os.path.join(directory, name), 'rb').read()
        for b in struct.pack('<I', len(data)) + data:
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return '%016x' % h


def x509_check(directory):
    """One line per certificate: name, DER length, whether openssl calls it a CA."""
    lines = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith('.der'):
            continue
        path = os.path.join(directory, name)
        text = subprocess.run(['openssl', 'x509', '-inform', 'DER', '-in', path, '-noout',
                               '-ext', 'basicConstraints'],
                              check=True, capture_output=True, text=True).stdout
        is_ca = 'critical' in text and 'CA:TRUE' in text
        lines.append('%s %d %s' % (name, os.path.getsize(path), 'ca' if is_ca else 'not-ca'))
    return '\n'.join(lines)


def main(argv):
    cmd, args = argv[1], argv[2:]
    def b(i):
        return bytes.fromhex(args[i])
    if cmd == 'hmac-sm3':
        print(hmac_sm3(b(0), b(1)).hex())
    elif cmd == 'sm4-ctr':
        print(sm4_ctr(b(0), b(1), b(2)).hex())
    elif cmd == 'sm4g-seal':
        print(sm4g_seal(b(0), b(1), int(args[2]), b(3), b(4)).hex())
    elif cmd == 'aes-gcm12-open':
        print(aes_gcm12_open(b(0), b(1), b(2), b(3)).hex())
    elif cmd == 'x25519':
        print(x25519(b(0), b(1)))
    elif cmd == 'cert-set-hash':
        print(cert_set_hash(args[0]))
    elif cmd == 'x509-check':
        print(x509_check(args[0]))
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main(sys.argv)
