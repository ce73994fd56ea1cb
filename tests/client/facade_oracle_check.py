#!/usr/bin/env python3
"""Recomputes every line of facade_oracle_dump with python3's hmac/hashlib and
python3-cryptography; fails on a mismatch or a missing kind."""
import hashlib
import hmac
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DIGESTS = {0: hashlib.md5, 1: hashlib.sha1, 2: hashlib.sha256, 3: hashlib.sha512}
OPENSSL_DIGESTS = {0: 'MD5', 1: 'SHA1', 2: 'SHA256', 3: 'SHA512'}


def openssl_hex(args, data=b''):
    """The openssl command's output as bytes (it prints hex, maybe with colons)."""
    out = subprocess.run(['openssl'] + args, input=data, check=True, capture_output=True).stdout
    return bytes.fromhex(out.decode().strip().replace(':', ''))
KINDS = {'hmac', 'pbkdf2', 'x25519', 'x25519_renewal', 'gcm', 'engine_public', 'renewal'}


def unhex(field):
    return b'' if field == '-' else bytes.fromhex(field)


def gcm_open(key, nonce, aad, sealed):
    ct, tag = sealed[:-12], sealed[-12:]
    dec = Cipher(algorithms.AES(key), modes.GCM(nonce, tag, min_tag_length=12)).decryptor()
    dec.authenticate_additional_data(aad)
    return dec.update(ct) + dec.finalize()


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    seen, failures, engine_public, renewals = set(), [], None, []
    for line in out.splitlines():
        f = line.split(' ')
        kind = f[0]
        seen.add(kind)
        ok = True
        if kind == 'hmac':
            alg = int(f[1])
            seen.add('hmac%d' % alg)
            key, data, mac = unhex(f[2]), unhex(f[3]), unhex(f[4])
            ok = hmac.new(key, data, DIGESTS[alg]).digest() == mac
            ok = ok and openssl_hex(['mac', '-digest', OPENSSL_DIGESTS[alg], '-macopt',
                                     'hexkey:' + f[2], 'HMAC'], data) == mac
        elif kind == 'pbkdf2':
            iterations, length = int(f[1]), int(f[2])
            password, salt, key = unhex(f[3]), unhex(f[4]), unhex(f[5])
            ok = hashlib.pbkdf2_hmac('sha256', password, salt, iterations, length) == key
            ok = ok and PBKDF2HMAC(hashes.SHA256(), length, salt, iterations).derive(password) \
                == key
            ok = ok and openssl_hex(['kdf', '-keylen', str(length), '-kdfopt', 'digest:SHA256',
                                     '-kdfopt', 'hexpass:' + f[3], '-kdfopt', 'hexsalt:' + f[4],
                                     '-kdfopt', 'iter:%d' % iterations, 'PBKDF2']) == key
        elif kind in ('x25519', 'x25519_renewal'):
            peer = X25519PrivateKey.from_private_bytes(unhex(f[1]))
            shared = peer.exchange(X25519PublicKey.from_public_bytes(unhex(f[2])))
            ok = shared[:16] == unhex(f[3])
        elif kind == 'gcm':
            prefix, key, plaintext, sealed = (unhex(x) for x in f[1:5])
            number = sealed[:8]
            ok = gcm_open(key, prefix + number, number, sealed[8:]) == plaintext
            # And python's sealing under the same nonce gives the same bytes.
            ok = ok and number + AESGCM(key).encrypt(prefix + number, plaintext, number)[:-4] \
                == sealed
        elif kind == 'engine_public':
            engine_public = unhex(f[1])
            ok = len(engine_public) == 32
        elif kind == 'renewal':
            renewals.append((unhex(f[2]), unhex(f[3])))
            ok = f[4] == '1' and len(f[2]) == 64 and len(f[3]) == 64
        else:
            ok = False
        if not ok:
            failures.append(line)
    missing = (KINDS | {'hmac0', 'hmac1', 'hmac2', 'hmac3'}) - seen
    publics = [p for pair in renewals for p in pair]
    if len(publics) != 4 or len(set(publics)) != 4 or engine_public in publics:
        failures.append('renewal public keys repeat or equal the engine key')
    for line in failures:
        print('mismatch: ' + line)
    if missing:
        print('missing kinds: ' + ' '.join(sorted(missing)))
    return 1 if failures or missing else 0


if __name__ == '__main__':
    sys.exit(main())
