#!/usr/bin/env python3
"""Builds policy-set datagrams and reads confirmations with struct, the way
the EAP service lays them out, independently of the device's code.

One command per line on stdin, one answer line each on stdout:
  pack TOTAL HOST SET_ID VERSION CONTENT_HEX
      struct.pack('>IIiq', ...) followed by the content, as hex; TOTAL
      "auto" is 20 plus the content's length, CONTENT_HEX "-" is empty.
  unpack HEX
      "HOST SET_ID VERSION" from struct.unpack('>Iiq', ...); anything but
      exactly 16 bytes is an error.
Any error ends the run with a non-zero status.
"""
import struct
import sys


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        if fields[0] == 'pack':
            total, host, set_id, version, content_hex = fields[1:]
            content = b'' if content_hex == '-' else bytes.fromhex(content_hex)
            total = 20 + len(content) if total == 'auto' else int(total)
            head = struct.pack('>IIiq', total, int(host), int(set_id), int(version))
            print((head + content).hex())
        elif fields[0] == 'unpack':
            print(*struct.unpack('>Iiq', bytes.fromhex(fields[1])))
        else:
            sys.exit('unknown command: ' + fields[0])


if __name__ == '__main__':
    main()
