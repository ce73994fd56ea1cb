#!/usr/bin/env bash
# Runs direct_path_bench as the device of the direct-path tests' first row:
# both ends behind a port-restricted NAT (tests/e2e/nat/nat_topology.sh
# draws and builds the topology), inside tests/netns_wrapper.sh's private
# namespaces, so nothing leaves the machine.
#
# usage: bench/client/run_direct_path_bench.sh BUILD_DIR [BENCHMARK_FLAG...]
#
# The cast is the direct-path tests' own (tests/e2e/nat/nat_cast.py), each
# program awaited by its ready line: the OTAP test server on devA's
# loopback, two stun_test_server.py, the relay test peer and both
# oxa-gateways in pub, app-server-peer --echo --stun in srvB. The benchmark
# then runs in devA with BENCHMARK_FLAG... and ends by itself after its
# summary line; what it printed follows, then one line per router with its
# direct-path and relay-path counters, which show from outside where the
# data went.
#
# Exit status: the benchmark's; 77 with a "SKIPPED:" line where this
# machine refuses the namespaces or lacks nft; 70 when the cast does not
# come up or does not end cleanly.
set -u
PATH="$PATH:/usr/sbin:/sbin"
self="$(readlink -f "$0")"
root="$(dirname "$(dirname "$(dirname "$self")")")"

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [BENCHMARK_FLAG...]" >&2
  exit 2
fi
# Three stages: the wrapper's namespaces, the topology inside them, then the
# cast and the benchmark inside the topology.
if [[ -z "${OXA_NETNS:-}" ]]; then
  exec "$root/tests/netns_wrapper.sh" "$self" "$@"
fi
if [[ -z "${OXA_NAT_TOPOLOGY:-}" ]]; then
  exec "$root/tests/e2e/nat/nat_topology.sh" --nat-a port-restricted --nat-b port-restricted \
    -- "$self" "$@"
fi
build="$(readlink -f "$1")"
shift
for program in bench/client/direct_path_bench tests/e2e/nat/nat_device oxa-gateway \
  relay-test-peer app-server-peer; do
  if [[ ! -x "$build/$program" ]]; then
    echo "run_direct_path_bench: $build/$program is not built" >&2
    exit 70
  fi
done

exec "${OXA_PYTHON:-python3}" - "$root" "$build" "$@" <<'PYTHON'
import os
import shutil
import subprocess
import sys
import tempfile

root, build, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, os.path.join(root, 'tests/e2e/nat'))
from nat_cast import Cast, Tools, check, counters, failures  # noqa: E402

# The benchmark's own deadlines (activation, by-pass, each transfer) end it
# well before this.
BENCH_SECONDS = 900

work = tempfile.mkdtemp(prefix='oxa_direct_bench_')
cast = Cast(work, Tools(
    device=os.path.join(build, 'tests/e2e/nat/nat_device'),
    gateway=os.path.join(build, 'oxa-gateway'), relay=os.path.join(build, 'relay-test-peer'),
    peer=os.path.join(build, 'app-server-peer'),
    eap=os.path.join(root, 'tests/transport/eap_peer.py'),
    policy=os.path.join(root, 'tools/app-server-peer/demo_policy.json'),
    stun=os.path.join(root, 'tools/stun_test_server/stun_test_server.py')))
status = 70
try:
    port = cast.start()
    if port is not None:
        bench = cast.device(os.path.join(build, 'bench/client/direct_path_bench'), port, flags)
        try:
            status = bench.process.wait(timeout=BENCH_SECONDS)
        except subprocess.TimeoutExpired:
            check(False, 'direct_path_bench did not end within %d s' % BENCH_SECONDS)
            bench.process.kill()
            bench.process.wait()
        bench.reader.join(30)  # the rest of its output
        sys.stdout.write(bench.text.decode(errors='replace'))
        for router in os.environ['OXA_NAT_ROUTERS'].split():
            print('%s: %s' % (router, ' '.join('%s=%d' % kv for kv in counters(router).items())))
        if status != 0:
            with open(bench.err_path, errors='replace') as err:
                sys.stderr.write(''.join(err.readlines()[-20:]))
finally:
    for name, ended in cast.stop().items():
        if name != 'device':
            check(ended == 0, '%s ended with %r' % (name, ended))
    sys.stdout.flush()
if status == 0 and not failures:
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0)
print('run_direct_path_bench: files kept in ' + work, file=sys.stderr)
sys.exit(status if status != 0 else 70)
PYTHON
