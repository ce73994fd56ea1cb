#!/usr/bin/env python3
"""Makes the 62 CA certificates of the built-in common certificate set.

Run once by hand; the DER files it writes are committed and the build turns
them into a byte array. Each certificate is self-signed with a fresh key that
is thrown away, marked basicConstraints=critical,CA:TRUE, and sized between
897 and 1770 bytes of DER. The files are named in the order MatchCert searches
them: bytes compared over the shorter length, then the shorter one first.

usage: tools/make_common_certs.py [output dir]
"""
import functools
import os
import subprocess
import sys
import tempfile

COUNT = 62
MIN_SIZE, MAX_SIZE = 897, 1770
KEY_BITS = (2048, 3072, 4096)
REGIONS = ('North', 'South', 'East', 'West', 'Central', 'Coastal', 'Highland', 'Valley')


def make_cert(index, workdir):
    bits = KEY_BITS[index % len(KEY_BITS)]
    region = REGIONS[index % len(REGIONS)]
    # The longer organisation text on the small keys keeps every size in range.
    subject = '/C=CN/O=Oxa %s Trust Services %02d/OU=%s Root Certification Authority/CN=Oxa %s Root CA %02d' % (
        region, index, region, region, index)
    key = os.path.join(workdir, 'key.pem')
    der = os.path.join(workdir, 'cert.der')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:%d' % bits, '-nodes',
                    '-keyout', key, '-subj', subject, '-days', '7300', '-sha256',
                    '-addext', 'basicConstraints=critical,CA:TRUE',
                    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
                    '-outform', 'DER', '-out', der],
                   check=True, capture_output=True)
    os.remove(key)
    data = open(der, 'rb').read()
    if not MIN_SIZE <= len(data) <= MAX_SIZE:
        sys.exit('certificate %d is %d bytes, outside %d..%d' % (index, len(data), MIN_SIZE, MAX_SIZE))
    return data


def match_cert_order(a, b):
    n = min(len(a), len(b))
    if a[:n] != b[:n]:
        return -1 if a[:n] < b[:n] else 1
    return len(a) - len(b)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'src', 'quic', 'crypto', 'common_certs')
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        certs = [make_cert(i, work) for i in range(COUNT)]
    certs.sort(key=functools.cmp_to_key(match_cert_order))
    for name in os.listdir(out):
        if name.endswith('.der'):
            os.remove(os.path.join(out, name))
    for i, data in enumerate(certs):
        with open(os.path.join(out, 'cert_%02d.der' % i), 'wb') as f:
            f.write(data)
    print('%d certificates, %d bytes, in %s' % (len(certs), sum(map(len, certs)), out))


if __name__ == '__main__':
    main()
