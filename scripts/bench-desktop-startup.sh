#!/usr/bin/env bash
# Time from starting quorvane-desktop to the page seeing its runtime object
# (the quorvane-runtime-ready event), measured with the test build of the
# host under a virtual X server. The X server's own start is not counted.
# Usage: scripts/bench-desktop-startup.sh [runs] [service program]
# The service defaults to build/bin/quorvane_api, or the tests' stand-in when
# that cannot serve yet.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
service=${2:-}
host=build/tests/quorvane-desktop-testhost
[ -x "$host" ] || { echo "build the tests first (make test or cmake --build build/cmake)" >&2; exit 1; }
if [ -z "$service" ]; then
  service=build/tests/quorvane_fake_api
  if [ -x build/bin/quorvane_api ] && [ "$(stat -c %s build/bin/quorvane_api)" -gt 100000 ]; then
    service=build/bin/quorvane_api
  fi
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/res"
ln -s "$(realpath "$service")" "$work/res/quorvane_api"
cat > "$work/page.js" <<'JS'
(() => {
  const report = () => window.__QUORVANE_HOST__.invoke('test_finish', { results: String(Date.now()) });
  if (window.__QUORVANE_RUNTIME__) report();
  else window.addEventListener('quorvane-runtime-ready', report, { once: true });
})();
JS
cat > "$work/run.sh" <<'SH'
#!/bin/sh
date +%s%3N > "$1/start"
exec "$2"
SH
chmod +x "$work/run.sh"
total=0
for i in $(seq "$runs"); do
  rm -rf "$work/data" "$work/run" "$work/result"
  XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" QUORVANE_TEST_RESOURCE_DIR="$work/res" \
  QUORVANE_TEST_PAGE_SCRIPT="$work/page.js" QUORVANE_TEST_RESULTS="$work/result" \
  DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a "$work/run.sh" "$work" "$(realpath "$host")" 2> "$work/err" || true
  [ -f "$work/result" ] || { echo "run $i failed:"; cat "$work/err"; exit 1; }
  ms=$(( $(cat "$work/result") - $(cat "$work/start") ))
  echo "run $i: ${ms} ms"
  total=$((total + ms))
done
echo "service: $service"
echo "mean start -> quorvane-runtime-ready: $((total / runs)) ms over $runs runs"
