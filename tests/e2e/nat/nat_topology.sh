#!/usr/bin/env bash
# Builds the NAT topology of the direct-path tests, runs one command in it and
# tears it down again. It must run inside tests/netns_wrapper.sh's private
# mount and network namespaces: everything it makes lives there, and nothing
# touches the machine's own network.
#
#            "pub" (198.18.0.0/24 on bridge br0; RFC 2544's benchmarking range)
#     .1 pub itself   .5 both oxa-gateways   .10/.11 and .20/.21 STUN servers
#     relay test peer and OTAP helpers on pub's loopback
#        |                         |                          |
#   wan .2 "natA"             wan .3 "natB"           .66 "stranger" (optional)
#   lan 10.1.0.1              lan 10.2.0.1
#        |                         |
#   "devA" 10.1.0.2           "srvB" 10.2.0.2
#   (the device)              (the application-server peer)
#
# With --shared, srvB sits on natA's LAN as 10.1.0.3 (one public address for
# both ends) and natB is not made.
#
# Each router loads one nft ruleset, chosen per side:
#   port-restricted  masquerade: Linux keeps the source port when it can
#                    (endpoint-independent mapping) and conntrack filters by
#                    address and port;
#   symmetric        masquerade random,fully-random: a new port per
#                    destination;
#   full-cone        static one-to-one snat and dnat between the public
#                    address and the host;
#   none             no translation: the host's own address is public, and
#                    the others route its LAN through the router.
# Every router counts, in named counters of table "ip oxa_count", UDP between
# the two sides' public addresses ("direct") and UDP to and from the
# gateways' address ("relay"); "ip oxa_loss" holds the direct path's
# `numgen random mod 100 < N drop` rule (the kernel here has no
# network-emulation queueing discipline). The stranger counts the UDP that
# reaches it ("returned").
#
# usage: nat_topology.sh [--nat-a KIND] [--nat-b KIND] [--shared] [--stranger]
#                        [--loss N] -- COMMAND [ARG...]
#        nat_topology.sh counters NAMESPACE   (from inside COMMAND)
#        nat_topology.sh loss NAMESPACE N     (from inside COMMAND)
#
# COMMAND runs in the wrapper's own namespace (loopback only) with:
#   OXA_NAT_TOPOLOGY     this script
#   OXA_NAT_PUB_A        side A's public address (the device's)
#   OXA_NAT_PUB_B        side B's public address (the peer's)
#   OXA_NAT_GATEWAY      198.18.0.5
#   OXA_NAT_STUN1/2      198.18.0.10 (alternate .11), 198.18.0.20 (alternate .21)
#   OXA_NAT_DEVICE       the device's address, OXA_NAT_PEER the peer's
#   OXA_NAT_ROUTERS      the routers made (natA, natB or natA alone)
# and starts its programs with `ip netns exec NAMESPACE ...`.
#
# "counters" prints "direct_packets=P direct_bytes=B relay_packets=P
# relay_bytes=B" for a router, or "returned_packets=P returned_bytes=B" for
# the stranger. "loss" replaces the router's direct-path loss with N percent.
#
# Exit status: COMMAND's, or 1 when a namespace is left after the teardown;
# 77 with a "SKIPPED:" line outside the wrapper or without nft; 70 when the
# set-up fails.
set -u
PATH="$PATH:/usr/sbin:/sbin"
self="$(readlink -f "$0")"

fail() {
  echo "nat_topology: $*" >&2
  exit 70
}

readonly kGateway=198.18.0.5

# One counter's packets and bytes from `nft list counter`.
counter_values() {
  ip netns exec "$1" nft list counter ip "$2" "$3" |
    sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

# The loss chains match the direct path by address.
set_loss() {
  local r="$1" n="$2" self other
  self=$pub_a other=$pub_b
  [[ $r == natB ]] && self=$pub_b other=$pub_a
  ip netns exec "$r" nft flush chain ip oxa_loss in || return 1
  ip netns exec "$r" nft flush chain ip oxa_loss out || return 1
  [[ "$n" -gt 0 ]] || return 0
  local draw=(numgen random mod 100 "<" "$n")
  [[ "$n" -ge 100 ]] && draw=()
  ip netns exec "$r" nft add rule ip oxa_loss in iifname wan meta l4proto udp ip saddr "$other" \
    ip daddr "$self" "${draw[@]}" drop || return 1
  ip netns exec "$r" nft add rule ip oxa_loss out oifname wan meta l4proto udp ip saddr "$self" \
    ip daddr "$other" "${draw[@]}" drop
}
case "${1:-}" in
  counters)
    [[ $# -eq 2 ]] || fail "usage: $0 counters NAMESPACE"
    if [[ "$2" == stranger ]]; then
      read -r p b < <(counter_values stranger oxa_count returned) || fail "no stranger counter"
      echo "returned_packets=$p returned_bytes=$b"
    else
      read -r dp db < <(counter_values "$2" oxa_count direct) || fail "no counters in $2"
      read -r rp rb < <(counter_values "$2" oxa_count relay) || fail "no counters in $2"
      echo "direct_packets=$dp direct_bytes=$db relay_packets=$rp relay_bytes=$rb"
    fi
    exit 0
    ;;
  loss)
    [[ $# -eq 3 && "$3" =~ ^[0-9]+$ && "$3" -le 100 ]] || fail "usage: $0 loss NAMESPACE 0..100"
    pub_a="${OXA_NAT_PUB_A:?}" pub_b="${OXA_NAT_PUB_B:?}"
    set_loss "$2" "$3" || fail "cannot set the loss of $2"
    exit 0
    ;;
esac

nat_a=port-restricted nat_b=port-restricted shared=0 stranger=0 loss=0
while [[ $# -gt 0 && "$1" != -- ]]; do
  case "$1" in
    --nat-a) nat_a="${2:-}"; shift 2 ;;
    --nat-b) nat_b="${2:-}"; shift 2 ;;
    --shared) shared=1; shift ;;
    --stranger) stranger=1; shift ;;
    --loss) loss="${2:-}"; shift 2 ;;
    *) fail "unknown argument $1" ;;
  esac
done
[[ "${1:-}" == -- && $# -ge 2 ]] || fail "usage: $0 [options] -- COMMAND [ARG...]"
shift
for kind in "$nat_a" "$nat_b"; do
  case "$kind" in
    port-restricted | symmetric | full-cone | none) ;;
    *) fail "unknown NAT kind '$kind'" ;;
  esac
done
[[ "$loss" =~ ^[0-9]+$ && "$loss" -le 100 ]] || fail "--loss is 0 to 100"

if [[ "${OXA_NETNS:-}" != 1 ]]; then
  echo "SKIPPED: run through tests/netns_wrapper.sh (no private network)"
  exit 77
fi
if ! command -v nft >/dev/null; then
  echo "SKIPPED: nft (nftables) is missing"
  exit 77
fi

made=()
teardown() {
  local ns pid
  # Whatever a test left running in a namespace ends with it.
  for ns in "${made[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  for ns in "${made[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      # A process that ignores SIGTERM for 5 s is killed.
      timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
  done
  made=()
}

mkdir -p /run/netns || fail "cannot make /run/netns"
mount -t tmpfs tmpfs /run/netns || fail "cannot mount a tmpfs on /run/netns"

add_ns() {
  ip netns add "$1" || fail "cannot make namespace $1"
  made+=("$1")
  ip -n "$1" link set lo up || fail "loopback of $1"
}
in_ns() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@" || fail "in $ns: $*"
}
# A veth from |ns| (named |name|) to pub's bridge.
to_bridge() {
  local ns="$1" name="$2" peer="p-$1"
  ip link add "$name" netns "$ns" type veth peer name "$peer" netns pub || fail "veth $ns"
  ip -n pub link set "$peer" master br0 up || fail "bridge port $peer"
  ip -n "$ns" link set "$name" up || fail "link $name of $ns"
}
# A veth between |router| (lan) and |host| (eth0).
to_lan() {
  local router="$1" host="$2" name="$3"
  ip link add "$name" netns "$router" type veth peer name eth0 netns "$host" || fail "veth $host"
  ip -n "$router" link set "$name" up || fail "link $name of $router"
  ip -n "$host" link set eth0 up || fail "link eth0 of $host"
}

# The counters and the loss chains of router |ns| with public address |self|
# and the other side's |peer|.
count_rules() {
  local ns="$1" self="$2" peer="$3"
  in_ns "$ns" nft -f - <<EOF
table ip oxa_count {
  counter direct {}
  counter relay {}
  chain in {
    type filter hook prerouting priority -300; policy accept;
    iifname "wan" meta l4proto udp ip saddr $peer ip daddr $self counter name direct
    iifname "wan" meta l4proto udp ip saddr $kGateway counter name relay
  }
  chain out {
    type filter hook postrouting priority 300; policy accept;
    oifname "wan" meta l4proto udp ip saddr $self ip daddr $peer counter name direct
    oifname "wan" meta l4proto udp ip daddr $kGateway counter name relay
  }
}
table ip oxa_loss {
  chain in { type filter hook prerouting priority -290; policy accept; }
  chain out { type filter hook postrouting priority 290; policy accept; }
}
EOF
}

# The translation of router |ns| (public |pub|, host |host|) of |kind|.
nat_rules() {
  local ns="$1" kind="$2" pub="$3" host="$4"
  case "$kind" in
    port-restricted | symmetric)
      local how=masquerade
      [[ "$kind" == symmetric ]] && how="masquerade random,fully-random"
      in_ns "$ns" nft -f - <<EOF
table ip oxa_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "wan" $how; }
  # Unsolicited datagrams die without a state, as at a home router: a
  # confirmed inbound entry would take the very tuple that the host's own
  # first datagram to that sender needs, and masquerade would move its port.
  chain in { type filter hook input priority filter; iifname "wan" ct state new drop; }
}
EOF
      ;;
    full-cone)
      in_ns "$ns" nft -f - <<EOF
table ip oxa_nat {
  chain pre { type nat hook prerouting priority dstnat; iifname "wan" ip daddr $pub dnat to $host; }
  chain post { type nat hook postrouting priority srcnat; oifname "wan" ip saddr $host snat to $pub; }
}
EOF
      ;;
    none) ;;
  esac
}

set_up() {
  add_ns pub
  ip -n pub link add br0 type bridge || fail "bridge"
  ip -n pub link set br0 up || fail "bridge up"
  for a in 198.18.0.1 $kGateway 198.18.0.10 198.18.0.11 198.18.0.20 198.18.0.21; do
    ip -n pub addr add "$a/24" dev br0 || fail "address $a"
  done

  local routers=(natA)
  [[ $shared == 0 ]] && routers+=(natB)
  local -A wan=([natA]=198.18.0.2 [natB]=198.18.0.3)
  local -A lan=([natA]=10.1.0 [natB]=10.2.0)
  local -A kind=([natA]=$nat_a [natB]=$nat_b)
  local -A host=([natA]=devA [natB]=srvB)
  local -A public
  device=10.1.0.2
  peer=10.2.0.2
  [[ $shared == 1 ]] && peer=10.1.0.3
  for r in "${routers[@]}"; do
    add_ns "$r"
    to_bridge "$r" wan
    ip -n "$r" addr add "${wan[$r]}/24" dev wan || fail "address of $r"
    in_ns "$r" sysctl -qw net.ipv4.ip_forward=1
    public[$r]=${wan[$r]}
    [[ "${kind[$r]}" == none ]] && public[$r]=${lan[$r]}.2
  done
  # The hosts.
  add_ns devA
  to_lan natA devA lan
  ip -n natA addr add 10.1.0.1/24 dev lan || fail "lan of natA"
  ip -n devA addr add $device/24 dev eth0 || fail "address of devA"
  ip -n devA route add default via 10.1.0.1 || fail "route of devA"
  add_ns srvB
  if [[ $shared == 1 ]]; then
    # natA's LAN becomes a bridge holding both hosts.
    in_ns natA ip link add lanbr type bridge
    in_ns natA ip link set lan nomaster
    ip -n natA addr del 10.1.0.1/24 dev lan || fail "lan of natA"
    in_ns natA ip link set lan master lanbr
    ip link add lanb netns natA type veth peer name eth0 netns srvB || fail "veth srvB"
    in_ns natA ip link set lanb master lanbr
    in_ns natA ip link set lanb up
    in_ns natA ip link set lanbr up
    ip -n natA addr add 10.1.0.1/24 dev lanbr || fail "lan bridge of natA"
    ip -n srvB link set eth0 up || fail "eth0 of srvB"
    ip -n srvB addr add $peer/24 dev eth0 || fail "address of srvB"
    ip -n srvB route add default via 10.1.0.1 || fail "route of srvB"
  else
    to_lan natB srvB lan
    ip -n natB addr add 10.2.0.1/24 dev lan || fail "lan of natB"
    ip -n srvB addr add $peer/24 dev eth0 || fail "address of srvB"
    ip -n srvB route add default via 10.2.0.1 || fail "route of srvB"
  fi
  if [[ $stranger == 1 ]]; then
    add_ns stranger
    to_bridge stranger eth0
    ip -n stranger addr add 198.18.0.66/24 dev eth0 || fail "address of stranger"
    in_ns stranger nft -f - <<EOF
table ip oxa_count {
  counter returned {}
  chain in { type filter hook input priority 0; meta l4proto udp counter name returned; }
}
EOF
  fi
  # A side without translation is reached through its router.
  for r in "${routers[@]}"; do
    [[ "${kind[$r]}" == none ]] || continue
    for ns in pub natA natB stranger; do
      [[ " ${made[*]} " == *" $ns "* && "$ns" != "$r" ]] || continue
      ip -n "$ns" route add "${lan[$r]}.0/24" via "${wan[$r]}" || fail "route to ${lan[$r]}.0/24"
    done
  done

  pub_a=${public[natA]}
  pub_b=${public[natB]:-${public[natA]}}
  for r in "${routers[@]}"; do
    local other=$pub_b
    [[ $r == natB ]] && other=$pub_a
    count_rules "$r" "${public[$r]}" "$other"
    nat_rules "$r" "${kind[$r]}" "${wan[$r]}" "${lan[$r]}.2"
  done
  routers_made="${routers[*]}"
}

set_up
trap 'teardown' EXIT
trap 'exit 143' TERM INT
if [[ "$loss" -gt 0 ]]; then set_loss natA "$loss" || fail "cannot set the loss"; fi

export OXA_NAT_TOPOLOGY="$self" OXA_NAT_PUB_A="$pub_a" OXA_NAT_PUB_B="$pub_b"
export OXA_NAT_GATEWAY=$kGateway OXA_NAT_STUN1=198.18.0.10 OXA_NAT_STUN2=198.18.0.20
export OXA_NAT_DEVICE="$device" OXA_NAT_PEER="$peer" OXA_NAT_ROUTERS="$routers_made"
"$@" &
child=$!
wait "$child"
status=$?
teardown
trap - EXIT
left="$(ip netns list)"
if [[ -n "$left" ]]; then
  echo "nat_topology: namespaces left after the teardown: $left" >&2
  exit 1
fi
exit "$status"
