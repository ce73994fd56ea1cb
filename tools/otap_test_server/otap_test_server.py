#!/usr/bin/env python3
"""Test stand-in for the provisioning (OTAP) service, for tests on loopback.

Serves HTTPS on 127.0.0.1 at a port the kernel picks and prints
"READY <port>" on standard output once it accepts connections. Every POST
body is checked the way the service checks it:

  - it is one JSON object whose members, and those of "device_info", are the
    expected ones in the expected order (read with object_pairs_hook) and of
    the expected JSON types;
  - "pin_hash" equals HMAC-SHA-256 keyed with the PIN (--pin, or the first
    line of --pin-file, which keeps it off the command line) over "email" +
    --suffix, as 64 lowercase hexadecimal characters, computed here with hmac.

The exact body bytes go to --record and the verdict ("ok" or "bad: <why>")
to --record + ".verdict", both written (by rename) before any answer goes
out, so a client that has its answer can read them.

Answer modes:
  --answer FILE   a body that passes gets FILE's bytes with status 200; one
                  that fails gets {"result":97,"result_desc":"<why>"}.
  --silent        the request is read and recorded, then the connection is
                  held open without an answer until the client goes away.

The server ends when its standard input closes, or after --lifetime seconds
(default 120) in any case. It writes no body, PIN or hash to any output.

usage: otap_test_server.py --cert FILE --key FILE --suffix TEXT
                           (--pin TEXT | --pin-file FILE)
                           --record FILE (--answer FILE | --silent)
                           [--lifetime SECONDS]
"""
import argparse
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading

TOP_MEMBERS = ['device_info', 'email', 'pin_hash', 'requirements', 'application_id', 'version']
DEVICE_MEMBERS = ['serial', 'os_type', 'os_version', 'device_name', 'device_model',
                  'device_brand', 'device_manufacture', 'device_type', 'software_version',
                  'wifi_mac', 'blue_tooth_mac', 'imei', 'is_jailbreak']
FAILED_RESULT = 97


class BadBody(Exception):
    pass


def pairs(items):
    # Keeps the member order; a repeated name is a fault of its own.
    names = [name for name, _ in items]
    if len(set(names)) != len(names):
        raise BadBody('repeated member in ' + ','.join(names))
    return items


def check_body(raw, pin, suffix):
    try:
        top = json.loads(raw.decode('utf-8'), object_pairs_hook=pairs)
    except (UnicodeDecodeError, ValueError) as error:
        raise BadBody('not JSON: %s' % error.__class__.__name__)
    if not isinstance(top, list):
        raise BadBody('not an object')
    if [name for name, _ in top] != TOP_MEMBERS:
        raise BadBody('members %s' % [name for name, _ in top])
    values = dict(top)
    info = values['device_info']
    if not isinstance(info, list) or [name for name, _ in info] != DEVICE_MEMBERS:
        raise BadBody('device_info members')
    for name, value in info:
        wanted = bool if name == 'is_jailbreak' else str
        if type(value) is not wanted:
            raise BadBody('device_info.%s type' % name)
    for name in ('email', 'pin_hash', 'application_id', 'version'):
        if not isinstance(values[name], str):
            raise BadBody('%s type' % name)
    requirements = values['requirements']
    if not isinstance(requirements, list) or len(requirements) != 1 or \
            not isinstance(requirements[0], str):
        raise BadBody('requirements')
    if values['version'] != '1':
        raise BadBody('version')
    message = (values['email'] + suffix).encode('utf-8')
    expected = hmac.new(pin.encode('utf-8'), message, hashlib.sha256).hexdigest()
    if not hmac.compare_digest(values['pin_hash'], expected):
        raise BadBody('pin_hash')


def write_file(path, data):
    tmp = path + '.tmp'
    with open(tmp, 'wb') as out:
        out.write(data)
    os.replace(tmp, path)


def make_handler(options, answer, stop):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def setup(self):
            # The TLS handshake runs here, on the request's own thread, so a
            # client that stalls in it holds up no other connection.
            self.request.do_handshake()
            super().setup()

        def do_POST(self):
            length = int(self.headers.get('Content-Length') or 0)
            raw = self.rfile.read(length)
            try:
                check_body(raw, options.pin, options.suffix)
                verdict = 'ok'
            except BadBody as error:
                verdict = 'bad: %s' % error
            # Verdict first: a reader that sees the body sees its verdict.
            write_file(options.record + '.verdict', verdict.encode())
            write_file(options.record, raw)
            if options.silent:
                # Held until the client closes or the server's life ends.
                self.connection.settimeout(None)
                while not stop.is_set():
                    try:
                        if not self.connection.recv(1):
                            break
                    except OSError:
                        break
                self.close_connection = True
                return
            if verdict == 'ok':
                out = answer
            else:
                out = json.dumps({'result': FAILED_RESULT, 'result_desc': verdict}).encode()
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(out)))
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(out)
            self.close_connection = True

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--cert', required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--suffix', required=True)
    pin = parser.add_mutually_exclusive_group(required=True)
    pin.add_argument('--pin')
    pin.add_argument('--pin-file')
    parser.add_argument('--record', required=True)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument('--answer')
    mode.add_argument('--silent', action='store_true')
    parser.add_argument('--lifetime', type=float, default=120.0)
    options = parser.parse_args()
    if options.pin_file:
        with open(options.pin_file, encoding='utf-8') as f:
            options.pin = f.readline().rstrip('\r\n')

    answer = b''
    if options.answer:
        with open(options.answer, 'rb') as f:
            answer = f.read()
    stop = threading.Event()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), make_handler(options, answer, stop))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    # A client that refuses the certificate ends its handshake: not an error.
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('READY %d' % server.server_address[1], flush=True)

    # Bounded life: ends when the test closes stdin, and after the lifetime
    # anyway.
    timer = threading.Timer(options.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    sys.stdin.read()
    stop.set()
    os._exit(0)


if __name__ == '__main__':
    main()
