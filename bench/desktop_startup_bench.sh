#!/usr/bin/env bash
# Time from starting quorvane-desktop to the page seeing its runtime object
# (the quorvane-runtime-ready event), beside a bare WebKitGTK window loading
# the same embedded page (build/tests/quorvane-bare-webview, timed to its
# document's end), each under a virtual X server whose own start is not
# counted. The two take turns; min / median / max of each and of the ratio
# per round (goal: at most 1.1). One untimed run of each goes first, so the
# first timed round does not charge the host alone for a cold disk cache.
# Usage: [BENCH_HOST=another build's test host] bench/desktop_startup_bench.sh [rounds] [service program]
# The service defaults to build/bin/quorvane_api, or the tests' stand-in when
# that cannot serve yet.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
service=${2:-}
host=${BENCH_HOST:-build/tests/quorvane-desktop-testhost}
bare=build/tests/quorvane-bare-webview
for p in "$host" "$bare"; do
  [ -x "$p" ] || { echo "build the tests first (make test or cmake --build build/cmake): $p" >&2; exit 1; }
done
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
shift
exec "$@"
SH
chmod +x "$work/run.sh"

# Each prints its milliseconds from exec to ready; $1 names the round.
run_host() {
  rm -rf "$work/data" "$work/run" "$work/result"
  XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" QUORVANE_TEST_RESOURCE_DIR="$work/res" \
  QUORVANE_TEST_PAGE_SCRIPT="$work/page.js" QUORVANE_TEST_RESULTS="$work/result" \
  DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a "$work/run.sh" "$work" "$(realpath "$host")" > "$work/out" 2> "$work/err" || true
  [ -f "$work/result" ] || { echo "host run $1 failed:" >&2; cat "$work/err" >&2; exit 1; }
  echo $(( $(cat "$work/result") - $(cat "$work/start") ))
}
run_bare() {
  rm -f "$work/result"
  DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a "$work/run.sh" "$work" "$(realpath "$bare")" "$work/result" \
    > "$work/out" 2> "$work/err" || true
  [ -f "$work/result" ] || { echo "bare run $1 failed:" >&2; cat "$work/err" >&2; exit 1; }
  echo $(( $(cat "$work/result") - $(cat "$work/start") ))
}

t_host=$(run_host warm-up)
t_bare=$(run_bare warm-up)
echo "warm-up: host $t_host ms, bare window $t_bare ms (not counted)"
ours=()
anchor=()
for i in $(seq "$runs"); do
  t_host=$(run_host "$i")
  t_bare=$(run_bare "$i")
  ours+=("$t_host")
  anchor+=("$t_bare")
  echo "round $i: host ${ours[-1]} ms, bare window ${anchor[-1]} ms"
done
echo "service: $service"
python3 - "${ours[*]}" "${anchor[*]}" <<'PY'
import statistics, sys
ours = [int(x) for x in sys.argv[1].split()]
bare = [int(x) for x in sys.argv[2].split()]
ratio = [a / b for a, b in zip(ours, bare)]
def row(label, v, fmt):
    print(f"  {label:<44} {fmt(min(v)):>8} {fmt(statistics.median(v)):>8} {fmt(max(v)):>8}")
print(f"  {'':<44} {'min':>8} {'median':>8} {'max':>8}")
row("host start -> quorvane-runtime-ready (ms)", ours, lambda x: f"{x:.0f}")
row("bare WebKitGTK window -> document end (ms)", bare, lambda x: f"{x:.0f}")
row("ratio host / bare, per round (goal <= 1.1)", ratio, lambda x: f"{x:.2f}")
PY
