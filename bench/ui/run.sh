#!/usr/bin/env bash
# The window's measurements, both sides in one go on a private Xvfb:
#   - first frame: process start until the first window is mapped and painted, zavrin against an
#     empty Qt Widgets window of the same size started the same way (median of RUNS starts each);
#   - resident memory once idle (IDLE_SETTLE seconds after the first frame), both sides;
#   - CPU while idle over IDLE_SECONDS, both sides, as a share of one core.
# zavrin shows whatever its start-up reaches with the host it has: without a host that answers
# the desktop channel it is the sign-in view with the start-up failure notice.
#
# Usage: bench/ui/run.sh [BUILD_DIR]   (default build/release; build the targets zavrin,
#        ui_empty_window and ui_first_frame first). Needs Xvfb.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-7}
settle=${IDLE_SETTLE:-3}
idle=${IDLE_SECONDS:-60}

zavrin=$build/bin/zavrin
empty=$build/bench/ui/ui_empty_window
probe=$build/bench/ui/ui_first_frame
for program in "$zavrin" "$empty" "$probe"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: cmake --build --preset release --target zavrin ui_empty_window ui_first_frame" >&2
    exit 2
  fi
done
command -v Xvfb >/dev/null && command -v xdpyinfo >/dev/null ||
  { echo "Xvfb and xdpyinfo (x11-utils) are needed" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
started=()
cleanup() {
  # Subshells of command substitution run this trap too; only the script itself cleans up.
  [ "$BASHPID" = "$$" ] || return 0
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 90 160); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    display=":$n"
    break
  fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 2; }
# A black root: an unpainted window reads as black to the probe.
Xvfb "$display" -screen 0 1280x1024x24 -br -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  xdpyinfo -display "$display" >/dev/null 2>&1 && break
  sleep 0.05
done

# A private home, so the client reads and writes no real settings.
mkdir -p "$work/home" "$work/config" "$work/state" "$work/run"
chmod 700 "$work/run"
export DISPLAY=$display QT_QPA_PLATFORM=xcb HOME=$work/home XDG_CONFIG_HOME=$work/config \
  XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/run

# Starts a program (and its arguments) through the probe; sets first_ms and pid.
start() {
  local line
  if ! line=$("$probe" "$@"); then
    echo "could not time $1: $line" >&2
    exit 1
  fi
  first_ms=$(sed -n 's/.*first_frame_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  pid=$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$line")
  started+=("$pid")
}

stop() {
  kill "$1" 2>/dev/null || true
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.01
  done
  kill -9 "$1" 2>/dev/null || true
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

echo "first frame: $runs starts of each side, alternating"
: >"$work/zavrin.ms"
: >"$work/empty.ms"
: >"$work/text.ms"
for _ in $(seq "$runs"); do
  start "$zavrin"; echo "$first_ms" >>"$work/zavrin.ms"; stop "$pid"
  start "$empty"; echo "$first_ms" >>"$work/empty.ms"; stop "$pid"
  start "$empty" --text; echo "$first_ms" >>"$work/text.ms"; stop "$pid"
done
zavrin_first=$(median <"$work/zavrin.ms")
empty_first=$(median <"$work/empty.ms")
text_first=$(median <"$work/text.ms")
# The fastest start of each side: the least disturbed by whatever else the machine runs.
zavrin_fastest=$(sort -n "$work/zavrin.ms" | head -n1)
empty_fastest=$(sort -n "$work/empty.ms" | head -n1)
text_fastest=$(sort -n "$work/text.ms" | head -n1)

echo "memory and idle CPU: both sides side by side, ${settle} s to settle, then ${idle} s idle"
start "$zavrin"; zavrin_pid=$pid
start "$empty"; empty_pid=$pid
start "$empty" --text; text_pid=$pid
sleep "$settle"
zavrin_rss=$(rss_kb "$zavrin_pid")
empty_rss=$(rss_kb "$empty_pid")
text_rss=$(rss_kb "$text_pid")
stop "$text_pid"
zavrin_t0=$(cpu_ticks "$zavrin_pid")
empty_t0=$(cpu_ticks "$empty_pid")
sleep "$idle"
zavrin_t1=$(cpu_ticks "$zavrin_pid")
empty_t1=$(cpu_ticks "$empty_pid")
hz=$(getconf CLK_TCK)
zavrin_cpu=$(awk -v d=$((zavrin_t1 - zavrin_t0)) -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.3f", 100 * d / hz / s }')
empty_cpu=$(awk -v d=$((empty_t1 - empty_t0)) -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.3f", 100 * d / hz / s }')
stop "$zavrin_pid"
stop "$empty_pid"

row() { printf '%-36s %10s %10s %8s %8s %12s\n' "$@"; }
echo
row "measure" "zavrin" "empty" "ratio" "target" "empty+text"
row "first frame, median (ms)" "$zavrin_first" "$empty_first" \
  "$(ratio "$zavrin_first" "$empty_first")" "<= 1.5" "$text_first"
row "first frame, fastest (ms)" "$zavrin_fastest" "$empty_fastest" \
  "$(ratio "$zavrin_fastest" "$empty_fastest")" "<= 1.5" "$text_fastest"
row "resident memory, idle (KiB)" "$zavrin_rss" "$empty_rss" \
  "$(ratio "$zavrin_rss" "$empty_rss")" "<= 1.5" "$text_rss"
row "CPU idle over ${idle} s (% of a core)" "$zavrin_cpu" "$empty_cpu" "" "<= 0.2" ""
