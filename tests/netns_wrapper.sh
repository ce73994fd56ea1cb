#!/usr/bin/env bash
# Runs one test command in private mount and network namespaces in which a
# fresh test CA is the only CA that libcurl trusts.
#
# usage: tests/netns_wrapper.sh COMMAND [ARG...]
#
# Before COMMAND runs, inside the namespaces:
#   - the only network interface is loopback, and it is up: nothing the test
#     sends can leave the machine, and lookups of any name but those in
#     /etc/hosts ("localhost") fail;
#   - the openssl tool makes a test CA and two server certificates in a
#     temporary directory (removed afterwards);
#   - the CA certificate is bind-mounted over the CA bundle that
#     `curl-config --ca` names (a private tmpfs provides the file when the
#     machine has none), so libcurl at its default verification trusts
#     exactly the test CA;
#   - proxy variables and SSL_CERT_FILE / SSL_CERT_DIR / CURL_CA_BUNDLE are
#     unset.
#
# COMMAND then gets these variables:
#   OXA_NETNS=1
#   OXA_TEST_CERT_DIR                          the directory of the files below
#   OXA_TEST_CA_CERT, OXA_TEST_CA_KEY          the test CA
#   OXA_TEST_SERVER_CERT, OXA_TEST_SERVER_KEY  signed by the test CA, for
#                                              IP:127.0.0.1, IP:::1, DNS:localhost
#   OXA_TEST_ROGUE_CERT, OXA_TEST_ROGUE_KEY    self-signed for the same names:
#                                              a server of an unknown CA
#   OXA_TEST_CA_BUNDLE                         the bundle path, now the test CA
#   OXA_OTAP_SERVER                            tools/otap_test_server/otap_test_server.py
#   OXA_PYTHON                                 the python3 to run it with
#
# Exit status: COMMAND's. 77 with a "SKIPPED:" line when this machine refuses
# the namespaces (set SKIP_RETURN_CODE 77 on the test, so CTest reports it
# skipped, never passed); 70 with a "netns_wrapper:" line when the set-up
# fails otherwise.
#
# A command with the argument --gtest_list_tests runs as it is: listing a
# GoogleTest binary's cases needs no namespace. That makes the script usable
# as a target's CROSSCOMPILING_EMULATOR, through which gtest_discover_tests
# runs every case (see tests/netns.cmake).
set -u
# ip and mount live in sbin, which a non-login PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"

self="$(readlink -f "$0")"
root="$(dirname "$(dirname "$self")")"

fail() {
  echo "netns_wrapper: $*" >&2
  exit 70
}

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

if [[ "${OXA_NETNS_STAGE:-}" != inside ]]; then
  for arg in "$@"; do
    [[ "$arg" == --gtest_list_tests ]] && exec "$@"
  done
  flags=(--mount --net --propagation private)
  # Without root, a user namespace in which this user is root gives the
  # rights for the other two.
  [[ "$(id -u)" != 0 ]] && flags+=(--map-root-user)
  if ! probe="$(unshare "${flags[@]}" true 2>&1)"; then
    echo "SKIPPED: this machine refuses private mount and network namespaces" \
      "(unshare ${flags[*]}: ${probe:-no reason given})"
    exit 77
  fi
  OXA_NETNS_STAGE=inside exec unshare "${flags[@]}" "$self" "$@"
fi
unset OXA_NETNS_STAGE

ip link set lo up || fail "cannot bring loopback up"

dir="$(mktemp -d "${TMPDIR:-/tmp}/oxa-netns.XXXXXX")" || fail "mktemp"
trap 'rm -rf "$dir"' EXIT

ossl() {
  openssl "$@" >>"$dir/openssl.log" 2>&1 || {
    cat "$dir/openssl.log" >&2
    fail "openssl $1 failed"
  }
}
names="subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
ossl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
  -subj /CN=oxa-test-ca -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >"$dir/server.ext"
ossl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=localhost
ossl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 2 -out "$dir/server.pem" -extfile "$dir/server.ext"
ossl req -x509 "${ec[@]}" -keyout "$dir/rogue.key" -out "$dir/rogue.pem" -days 2 \
  -subj /CN=localhost -addext "$names"

bundle="$(curl-config --ca 2>/dev/null)" || fail "curl-config is missing (libcurl4-openssl-dev)"
[[ -n "$bundle" ]] || fail "curl-config --ca names no CA bundle"
if [[ -e "$bundle" ]]; then
  mount --bind "$dir/ca.pem" "$bundle" || fail "cannot bind-mount the test CA over $bundle"
else
  bundle_dir="$(dirname "$bundle")"
  [[ -d "$bundle_dir" ]] || fail "no directory for the CA bundle $bundle"
  mount -t tmpfs tmpfs "$bundle_dir" || fail "cannot mount a tmpfs on $bundle_dir"
  cp "$dir/ca.pem" "$bundle" || fail "cannot write $bundle"
fi

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
export OXA_NETNS=1 OXA_TEST_CERT_DIR="$dir" OXA_TEST_CA_BUNDLE="$bundle" OXA_PYTHON="$python"
export OXA_TEST_CA_CERT="$dir/ca.pem" OXA_TEST_CA_KEY="$dir/ca.key"
export OXA_TEST_SERVER_CERT="$dir/server.pem" OXA_TEST_SERVER_KEY="$dir/server.key"
export OXA_TEST_ROGUE_CERT="$dir/rogue.pem" OXA_TEST_ROGUE_KEY="$dir/rogue.key"
export OXA_OTAP_SERVER="$root/tools/otap_test_server/otap_test_server.py"

"$@"
exit $?
