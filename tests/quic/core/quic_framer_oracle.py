#!/usr/bin/env python3
"""Independent check of the framer's AES-128-GCM packets (python3-cryptography).

open KEY PREFIX PACKET_NUMBER AAD SEALED: prints the plaintext in hex, or
FAIL. The nonce is PREFIX followed by the packet number, little-endian; the
tag is the last 12 bytes of SEALED. Every byte argument is hex.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    if len(sys.argv) != 7 or sys.argv[1] != 'open':
        print(__doc__, file=sys.stderr)
        return 2
    key, prefix = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    nonce = prefix + struct.pack('<Q', int(sys.argv[4]))
    aad, sealed = bytes.fromhex(sys.argv[5]), bytes.fromhex(sys.argv[6])
    try:
        decryptor = Cipher(algorithms.AES(key),
                           modes.GCM(nonce, sealed[-12:], min_tag_length=12)).decryptor()
        decryptor.authenticate_additional_data(aad)
        print((decryptor.update(sealed[:-12]) + decryptor.finalize()).hex().upper())
    except Exception:  # an authentication failure
        print('FAIL')
    return 0


if __name__ == '__main__':
    sys.exit(main())
