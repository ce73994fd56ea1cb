#!/usr/bin/env bash
# Link check: every binary given must need SQLCipher's shared library and
# never the plain libsqlite3 (two SQLite copies in one process split calls
# between them). With --exports, the first binary is liboxa.so and must
# export exactly the twenty C names and nothing of SQLite or SQLiteC++.
set -euo pipefail
check_exports=0
if [ "${1:-}" = "--exports" ]; then check_exports=1; shift; fi
status=0
for binary in "$@"; do
  needed="$(readelf -d "$binary" | grep '(NEEDED)' || true)"
  if ! grep -q 'libsqlcipher\.so\.0' <<<"$needed"; then
    echo "FAIL: $binary does not need libsqlcipher.so.0"; status=1
  fi
  if grep -q 'libsqlite3\.so' <<<"$needed"; then
    echo "FAIL: $binary needs the plain libsqlite3"; status=1
  fi
done
if [ "$check_exports" = 1 ]; then
  exports="$(nm -D --defined-only "$1" | awk '$2 != "A" {print $3}')"
  count="$(grep -c . <<<"$exports" || true)"
  if [ "$count" != 20 ]; then
    echo "FAIL: $1 exports $count names, not 20:"; echo "$exports"; status=1
  fi
  if grep -i -E 'sqlite|SQLite' <<<"$exports"; then
    echo "FAIL: $1 exports SQLite names"; status=1
  fi
fi
[ "$status" = 0 ] && echo "link check passed for: $*"
exit "$status"
