#!/usr/bin/env python3
"""STUN test server for the NAT behaviour test (RFC 8489 binding, RFC 5780).

Listens on the four pairs of two IPs and two ports and answers each binding
request from the pair it came in on, with XOR-MAPPED-ADDRESS,
MAPPED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS (the pair differing from that
one in IP and port) and FINGERPRINT. CHANGE-REQUEST is not handled.

A port of 0 lets the kernel pick one port for both IPs (the primary port
and the alternate port each), so parallel tests do not collide.

--misbehave KIND spoils every answer one way:
  wrong-txid, truncated-attr, ipv6-mapped, oversized (1600 bytes),
  bad-length, bad-fingerprint, error-response, unknown-required-attr,
  no-other-address, stranger (answer from another port), silent.

--fake-mapping KIND (eim, adm or apdm) reports a mapped port shifted the
way an endpoint-independent, address-dependent or address-and-port-dependent
NAT would shift it, so the mapping tests can run on loopback.

Prints "stun_test_server ready <ip:port> <ip:port> <ip:port> <ip:port>"
(primary/primary, primary/alternate, alternate/primary,
alternate/alternate), then one line per request answered. Stops on SIGTERM
or when standard input closes. Refuses addresses other than loopback unless
OXA_NETNS is set (inside a test namespace).

usage: stun_test_server.py --primary IP:PORT --alternate IP:PORT
                           [--misbehave KIND] [--fake-mapping KIND]
"""
import argparse
import binascii
import ipaddress
import os
import select
import signal
import socket
import struct
import sys

COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
BINDING_ERROR = 0x0111
MAPPED_ADDRESS = 0x0001
ERROR_CODE = 0x0009
XOR_MAPPED_ADDRESS = 0x0020
RESPONSE_ORIGIN = 0x802B
OTHER_ADDRESS = 0x802C
FINGERPRINT = 0x8028
SOFTWARE = 0x8022
UNKNOWN_REQUIRED = 0x7F01
FINGERPRINT_XOR = 0x5354554E

KINDS = ['wrong-txid', 'truncated-attr', 'ipv6-mapped', 'oversized', 'bad-length',
         'bad-fingerprint', 'error-response', 'unknown-required-attr', 'no-other-address',
         'stranger', 'silent']


def attribute(kind, value):
    padding = b'\0' * (-len(value) % 4)
    return struct.pack('!HH', kind, len(value)) + value + padding


def address_value(ip, port, xored=False):
    raw = struct.unpack('!I', socket.inet_aton(ip))[0]
    if xored:
        port ^= COOKIE >> 16
        raw ^= COOKIE
    return struct.pack('!BBHI', 0, 1, port, raw)


def message(kind, txid, attributes, fingerprint=True, spoil_fingerprint=False):
    body = b''.join(attributes)
    if fingerprint:
        length = len(body) + 8
        head = struct.pack('!HHI', kind, length, COOKIE) + txid
        crc = (binascii.crc32(head + body) ^ FINGERPRINT_XOR) & 0xFFFFFFFF
        if spoil_fingerprint:
            crc ^= 1
        body += attribute(FINGERPRINT, struct.pack('!I', crc))
    return struct.pack('!HHI', kind, len(body), COOKIE) + txid + body


def fake_mapping(sender, here, ips, alternate_port, kind):
    if not kind:
        return sender
    shift = 1
    if kind in ('adm', 'apdm') and here[0] == ips[1]:
        shift += 2
    if kind == 'apdm' and here[1] == alternate_port:
        shift += 4
    return sender[0], (sender[1] + shift - 1) % 65535 + 1


def answer(request, mapped_to, here, other, misbehave):
    if len(request) < 20:
        return None
    kind, length, cookie = struct.unpack('!HHI', request[:8])
    if kind != BINDING_REQUEST or cookie != COOKIE or length != len(request) - 20:
        return None
    txid = request[8:20]
    if misbehave == 'wrong-txid':
        txid = bytes([txid[0] ^ 0xFF]) + txid[1:]
    if misbehave == 'error-response':
        return message(BINDING_ERROR, txid,
                       [attribute(ERROR_CODE, struct.pack('!HBB', 0, 4, 0) + b'Bad Request')])
    if misbehave == 'ipv6-mapped':
        v6 = struct.pack('!BBH', 0, 2, mapped_to[1]) + b'\0' * 16
        mapped = [attribute(XOR_MAPPED_ADDRESS, v6), attribute(MAPPED_ADDRESS, v6)]
    else:
        mapped = [attribute(XOR_MAPPED_ADDRESS, address_value(*mapped_to, xored=True)),
                  attribute(MAPPED_ADDRESS, address_value(*mapped_to))]
    attributes = mapped + [attribute(RESPONSE_ORIGIN, address_value(*here))]
    if misbehave != 'no-other-address':
        attributes.append(attribute(OTHER_ADDRESS, address_value(*other)))
    if misbehave == 'unknown-required-attr':
        attributes.append(attribute(UNKNOWN_REQUIRED, b'\0' * 4))
    if misbehave == 'oversized':
        attributes.append(attribute(SOFTWARE, b'x' * (1600 - 20 - 8 - sum(map(len, attributes)) - 4)))
    if misbehave == 'truncated-attr':
        # The last attribute claims more bytes than the message holds.
        attributes.append(struct.pack('!HH', SOFTWARE, 64) + b'abcd')
        return message(BINDING_SUCCESS, txid, attributes, fingerprint=False)
    data = message(BINDING_SUCCESS, txid, attributes,
                   spoil_fingerprint=misbehave == 'bad-fingerprint')
    if misbehave == 'bad-length':
        data = data[:2] + struct.pack('!H', len(data) - 20 + 4) + data[4:]
    return data


def endpoint(text):
    ip, _, port = text.rpartition(':')
    return ip, int(port)


def allowed(ip):
    return ipaddress.ip_address(ip).is_loopback or bool(os.environ.get('OXA_NETNS'))


def bind_pairs(primary, alternate):
    """Four sockets (ip, port) for ip in both IPs and port in both ports."""
    for _ in range(50):
        sockets = {}
        try:
            ports = []
            for wanted in (primary[1], alternate[1]):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((primary[0], wanted))
                port = s.getsockname()[1]
                ports.append(port)
                sockets[(primary[0], port)] = s
            for port in ports:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((alternate[0], port))
                sockets[(alternate[0], port)] = s
            return sockets, ports
        except OSError:
            for s in sockets.values():
                s.close()
            if primary[1] and alternate[1]:
                raise
    raise OSError('no free port pair')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--primary', required=True)
    parser.add_argument('--alternate', required=True)
    parser.add_argument('--misbehave', choices=KINDS)
    parser.add_argument('--fake-mapping', choices=['eim', 'adm', 'apdm'])
    args = parser.parse_args()
    primary, alternate = endpoint(args.primary), endpoint(args.alternate)
    for ip in (primary[0], alternate[0]):
        if not allowed(ip):
            sys.exit('stun_test_server: %s is not loopback and OXA_NETNS is not set' % ip)
    if primary[0] == alternate[0] or (primary[1] and primary[1] == alternate[1]):
        sys.exit('stun_test_server: the two pairs must differ in IP and port')
    sockets, (port_p, port_a) = bind_pairs(primary, alternate)
    ips = (primary[0], alternate[0])
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind((primary[0], 0))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    order = [(ips[0], port_p), (ips[0], port_a), (ips[1], port_p), (ips[1], port_a)]
    print('stun_test_server ready ' + ' '.join('%s:%d' % pair for pair in order), flush=True)
    readers = list(sockets.values()) + [sys.stdin]
    while True:
        ready, _, _ = select.select(readers, [], [])
        for s in ready:
            if s is sys.stdin:
                if not sys.stdin.buffer.read1(4096):
                    return
                continue
            request, sender = s.recvfrom(2048)
            here = s.getsockname()
            other = (ips[1] if here[0] == ips[0] else ips[0],
                     port_a if here[1] == port_p else port_p)
            mapped = fake_mapping(sender, here, ips, port_a, args.fake_mapping)
            data = answer(request, mapped, here, other, args.misbehave)
            if data is None or args.misbehave == 'silent':
                continue
            (stranger if args.misbehave == 'stranger' else s).sendto(data, sender)
            print('answered %s:%d on %s:%d' % (sender + here), flush=True)


if __name__ == '__main__':
    main()
