#!/usr/bin/env bash
# Runs direct_path_bench as the device of the direct-path tests' first row:
# both ends behind a port-restricted NAT (tests/e2e/nat/nat_topology.sh
# draws and builds the topology), inside tests/netns_wrapper.sh's private
# namespaces, so nothing leaves the machine.
#
# usage: bench/client/run_direct_path_bench.sh BUILD_DIR [BENCHMARK_FLAG...]
#
# The cast, each awaited by its ready line: two stun_test_server.py, the
# relay test peer (on pub's loopback, as it requires), the front and the
# back oxa-gateway in pub, app-server-peer --echo --stun in srvB, and the
# OTAP test server on devA's loopback (its certificate names 127.0.0.1 and
# localhost). The benchmark then runs in devA with BENCHMARK_FLAG... and
# prints its summary line; one line per router follows with its
# direct-path and relay-path counters, which show from outside where the
# data went.
#
# Exit status: the benchmark's; 77 with a "SKIPPED:" line where this
# machine refuses the namespaces or lacks nft; 70 when the cast does not
# come up.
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

fail() {
  echo "run_direct_path_bench: $*" >&2
  exit 70
}

bench="$build/bench/client/direct_path_bench"
device="$build/tests/e2e/nat/nat_device"
gateway="$build/oxa-gateway"
relay="$build/relay-test-peer"
peer="$build/app-server-peer"
for program in "$bench" "$device" "$gateway" "$relay" "$peer"; do
  [[ -x "$program" ]] || fail "$program is not built"
done
python="${OXA_PYTHON:-python3}"
stun="$root/tools/stun_test_server/stun_test_server.py"

dir="$(mktemp -d "${TMPDIR:-/tmp}/oxa-direct-bench.XXXXXX")" || fail "mktemp"
pids=()
names=()
status=70

# Ends the cast on SIGTERM, each member within 10 s or killed, and keeps the
# files of a run that failed.
stop_cast() {
  local i pid code timer
  local -A left=()
  for i in "${!pids[@]}"; do
    left[${pids[i]}]=${names[i]}
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  # The deadline: a child that reads, for 10 s, a pipe nobody writes.
  mkfifo "$dir/deadline" && { read -r -t 10 <>"$dir/deadline"; } &
  timer=$!
  while ((${#left[@]} > 0)); do
    # Those that ended already (bash may have reaped them past wait -n's
    # reach) give their status to a plain wait.
    for pid in "${!left[@]}"; do
      kill -0 "$pid" 2>/dev/null && continue
      wait "$pid"
      code=$?
      [[ $code -eq 0 || $code -eq 143 ]] ||
        echo "run_direct_path_bench: ${left[$pid]} ended with status $code" >&2
      unset "left[$pid]"
    done
    ((${#left[@]} > 0)) || break
    if ! kill -0 "$timer" 2>/dev/null; then
      for pid in "${!left[@]}"; do
        echo "run_direct_path_bench: ${left[$pid]} did not end within 10 s of SIGTERM" >&2
        kill -KILL "$pid" 2>/dev/null
      done
      break
    fi
    wait -n "${!left[@]}" "$timer" 2>/dev/null
  done
  kill "$timer" 2>/dev/null
  pids=()
  if [[ $status -eq 0 ]]; then
    rm -rf "$dir"
  else
    echo "run_direct_path_bench: files kept in $dir" >&2
  fi
}
trap stop_cast EXIT

# start NAME NETNS READY COMMAND...: runs COMMAND in NETNS with its standard
# input held open (the test peers end when it closes), its output in
# $dir/NAME.out and its errors in $dir/NAME.err, and waits up to 30 s for a
# line holding READY, which it leaves in $ready_line.
ready_line=
start() {
  local name=$1 netns=$2 ready=$3
  shift 3
  mkfifo "$dir/$name.in" "$dir/$name.pipe" || fail "mkfifo"
  local in out line deadline=$((SECONDS + 30))
  exec {in}<>"$dir/$name.in"
  ip netns exec "$netns" "$@" <&"$in" >"$dir/$name.pipe" 2>"$dir/$name.err" &
  pids+=($!)
  names+=("$name")
  exec {out}<"$dir/$name.pipe"
  while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) -u "$out" line; do
    printf '%s\n' "$line" >>"$dir/$name.out"
    if [[ "$line" == *"$ready"* ]]; then
      ready_line=$line
      # Keeps the pipe drained for the rest of the run.
      cat <&"$out" >>"$dir/$name.out" &
      exec {out}<&-
      return 0
    fi
  done
  tail -n 20 "$dir/$name.err" >&2
  fail "$name did not say \"$ready\" within 30 s"
}

cd "$dir" || fail "cd $dir"
# Test credentials only; they never leave these namespaces. The PIN is the
# one the device's user enters and S's EAP server holds; the password
# passes the strength rule of S's policy set.
readonly kPin=pin-SECRET-4711 kPassword=Correct-Horse-9
# The relay's host table, which is also S's key file: the device (5001) and
# S (2).
cat >hosts.json <<'EOF'
{"hosts":[{"host":5001,"result":0,"master_key":"kmSECRETq1w2e3r4","transport_key":"ktSECRETa9s8d7f6","old_transport_key":"ktSECRETa9s8d7f6","auth_key":"kaSECRETz1x2c3v4","old_auth_key":"kaSECRETz1x2c3v4"},{"host":2,"result":0,"master_key":"smSECRETq1w2e3r4","transport_key":"stSECRETa9s8d7f6","old_transport_key":"stSECRETa9s8d7f6","auth_key":"saSECRETz1x2c3v4","old_auth_key":"saSECRETz1x2c3v4"}]}
EOF
chmod 600 hosts.json
(umask 077 && echo "$kPin" >pin)
readonly relay_port=21000 front_port=4430 back_port=4431
# What the OTAP test server answers the device: its keys, the front
# gateway's address and the STUN servers.
cat >answer.json <<EOF
{"result":0,"host_id":5001,"host_keys":{"km":"kmSECRETq1w2e3r4","kt":"ktSECRETa9s8d7f6","ka":"kaSECRETz1x2c3v4"},"fgw_url":"$OXA_NAT_GATEWAY","eap_pin_id":"eapSECRET-abcd-efgh-ijk","endpoints":[{"server_host_id":2,"server_app_id":"app"}],"stun_server_host":"$OXA_NAT_STUN1,$OXA_NAT_STUN2","stun_server_port":3478}
EOF

start stun1 pub "stun_test_server ready" "$python" "$stun" \
  --primary "$OXA_NAT_STUN1:3478" --alternate 198.18.0.11:3479
start stun2 pub "stun_test_server ready" "$python" "$stun" \
  --primary "$OXA_NAT_STUN2:3478" --alternate 198.18.0.21:3479
start relay pub "relay-test-peer listening" "$relay" --listen "127.0.0.1:$relay_port" \
  --hosts hosts.json
gateway_flags=(--relay 127.0.0.1 --relay-port-mode 1 --relay-port-base $((relay_port - 20000)))
start front pub "oxa-gateway listening" "$gateway" --mode fgw \
  --listen "$OXA_NAT_GATEWAY:$front_port" "${gateway_flags[@]}"
start back pub "oxa-gateway listening" "$gateway" --mode bgw \
  --listen "$OXA_NAT_GATEWAY:$back_port" "${gateway_flags[@]}"
start peer srvB "app-server-peer layer-one up host=2" "$peer" --host 2 \
  --bgw "$OXA_NAT_GATEWAY:$back_port" --keys hosts.json --listen-port 443 \
  --eap-peer "$root/tests/transport/eap_peer.py" --pin-file pin --log-file peer.log \
  --policy-file "$root/tools/app-server-peer/demo_policy.json" --policy-id 3 \
  --policy-version 10 --echo --stun "$OXA_NAT_STUN1,$OXA_NAT_STUN2" --stun-port 3478
suffix="$("$device" --otap-suffix)" || fail "no OTAP suffix from $device"
start otap devA "READY " "$python" "$OXA_OTAP_SERVER" --cert "$OXA_TEST_SERVER_CERT" \
  --key "$OXA_TEST_SERVER_KEY" --suffix "$suffix" --pin "$kPin" --record otap.body \
  --answer answer.json --lifetime 3600
otap_port=${ready_line#READY }

# The device, in a directory of its own (its databases, debug.log and
# logConfig.cfg).
mkdir device || fail "mkdir device"
(cd device && ip netns exec devA "$bench" --otap-port "$otap_port" --gateway-port "$front_port" \
  --pin "$kPin" --password "$kPassword" "$@")
status=$?
for router in $OXA_NAT_ROUTERS; do
  echo "$router: $("$OXA_NAT_TOPOLOGY" counters "$router")"
done
exit $status
