#!/usr/bin/env bash
# The window's measurements, both sides in one go on a private Xvfb:
#   - first frame: process start until the first window is mapped and painted, zavrin against an
#     empty Qt Widgets window of the same size started the same way (median of RUNS starts each);
#   - resident memory once idle (IDLE_SETTLE seconds after the first frame), both sides;
#   - CPU while idle over IDLE_SECONDS, both sides, as a share of one core.
# zavrin shows whatever its start-up reaches with the host it has: without a host that answers
# the desktop channel it is the sign-in view with the start-up failure notice.
# Then, with the real host in a private desktop session (D-Bus, dconf, keyring), the development
# service and the stand-in core, as scripts/demo runs them: the client of HOST_BUILD signs in and
# connects through its window, and is measured
#   - resident memory, idle at the connection view (signed in, not connected) and connected;
#   - CPU while idle and connected over IDLE_SECONDS (the one-second tick, the health check every
#     5 s), with its proxy guard and the stand-in core beside it for context.
# HOST_BUILD (default build/demo-measure) is the demo's client optimised: it is built for the
# service's loopback port and trusts the build's test CA, which a release build never does.
#
# Usage: bench/ui/run.sh [BUILD_DIR]   (default build/release; build the targets zavrin,
#        ui_empty_window and ui_first_frame first, and the demo-measure preset's zavrin,
#        dev_service, stub_core and zavrin_rules). Needs Xvfb, xdotool and the desktop session's
#        programs (scripts/bootstrap installs them).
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
host_build=${HOST_BUILD:-$root/build/demo-measure}
for program in zavrin zavrin-dev-service sing-box data/app_assets/assets/routing/geoip-cn.srs; do
  if [ ! -e "$host_build/bin/$program" ]; then
    echo "missing $host_build/bin/$program: cmake --preset demo-measure && cmake --build" \
      "--preset demo-measure --target zavrin dev_service stub_core zavrin_rules" >&2
    exit 2
  fi
done
for program in xdotool dbus-daemon gnome-keyring-daemon gsettings gdbus curl ss import; do
  command -v "$program" >/dev/null || { echo "$program is needed: run scripts/bootstrap" >&2; exit 2; }
done
demo_name=run.sh
demo_build=$host_build
# shellcheck source=../../scripts/demo_session.sh
source "$root/scripts/demo_session.sh"

work=$(mktemp -d)
xvfb_pid=""
started=()
cleanup() {
  # Subshells of command substitution run this trap too; only the script itself cleans up.
  [ "$BASHPID" = "$$" ] || return 0
  demo_stop_all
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
# Where a process's resident memory lies, in KiB, one line per kind of mapping in the order of
# breakdown_kinds: the font files, heap and other anonymous memory, the TLS libraries, GLib and the
# keyring's libraries, Qt, the program itself and every other library. File-backed pages are
# shared with every process that maps the same file, and the kernel maps up to 64 KiB of cached
# pages around each page a process touches: the few hundred glyphs a window draws from a CJK
# face count for megabytes of its font file.
breakdown_kinds="font files|heap and anonymous|TLS (OpenSSL)|GLib, GIO, libsecret|Qt|the program|other libraries"
breakdown() {
  awk -v program="$(readlink -f "$2")" -v kinds="$breakdown_kinds" '
    /^[0-9a-f]+-[0-9a-f]+ / { path = (NF >= 6) ? $6 : ""; next }
    /^Rss:/ {
      kind = "other libraries"
      if (path ~ /\/fonts\// || path ~ /\.(ttc|ttf|otf)$/) kind = "font files"
      else if (path == "" || path ~ /^\[(heap|stack|anon)/) kind = "heap and anonymous"
      else if (path ~ /lib(crypto|ssl)\.so|libqopensslbackend/) kind = "TLS (OpenSSL)"
      else if (path ~ /lib(gio|glib|gobject|gmodule|secret|gcrypt|gpg-error)-?[0-9.]*\.so/) kind = "GLib, GIO, libsecret"
      else if (path ~ /libQt6/) kind = "Qt"
      else if (path == program) kind = "the program"
      total[kind] += $2
    }
    END { n = split(kinds, order, "|"); for (i = 1; i <= n; i++) print total[order[i]] + 0 }
  ' "/proc/$1/smaps"
}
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
zavrin_parts=$(breakdown "$zavrin_pid" "$zavrin")
empty_parts=$(breakdown "$empty_pid" "$empty")
text_parts=$(breakdown "$text_pid" "$empty")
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

echo "connected: the client of $host_build signs in and connects with the real host"
demo_work=$work/connected
mkdir -p "$demo_work"
demo_start_session
api_port=$(demo_service_port)
demo_start_service "$api_port" $((api_port + 1)) "$host_build/bin/data/app_assets/assets/routing" \
  "$demo_work/service.log"
demo_start_client "$demo_work/client.log"
demo_settle
email=measure@example.com
demo_request_code "$email"
demo_enter_code "$email"
demo_settle
sleep "$settle"
view_rss=$(rss_kb "$demo_client_pid")
view_parts=$(breakdown "$demo_client_pid" "$host_build/bin/zavrin")
demo_connect
demo_settle
sleep "$settle"
connected_rss=$(rss_kb "$demo_client_pid")
# The client started again as its proxy guard: the same program, another process.
guards=$(demo_pids_of "$host_build/bin/zavrin" | { grep -vx "$demo_client_pid" || true; } | tr '\n' ' ')
sum_ticks() { local total=0 pid; for pid in "$@"; do total=$((total + $(cpu_ticks "$pid"))); done; echo "$total"; }
connected_t0=$(cpu_ticks "$demo_client_pid")
# shellcheck disable=SC2086
guard_t0=$(sum_ticks $guards)
core_t0=$(cpu_ticks "$demo_core_pid")
sleep "$idle"
demo_proxy_mode_is manual || { echo "the connection ended while it was measured" >&2; exit 1; }
connected_t1=$(cpu_ticks "$demo_client_pid")
# shellcheck disable=SC2086
guard_t1=$(sum_ticks $guards)
core_t1=$(cpu_ticks "$demo_core_pid")
share() { awk -v d="$1" -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.3f", 100 * d / hz / s }'; }
connected_cpu=$(share $((connected_t1 - connected_t0)))
guard_cpu=$(share $((guard_t1 - guard_t0)))
core_cpu=$(share $((core_t1 - core_t0)))
demo_stop_all

row() { printf '%-42s %10s %10s %8s %8s %12s\n' "$@"; }
echo
row "measure" "zavrin" "empty" "ratio" "target" "empty+text"
row "first frame, median (ms)" "$zavrin_first" "$empty_first" \
  "$(ratio "$zavrin_first" "$empty_first")" "<= 1.5" "$text_first"
row "first frame, fastest (ms)" "$zavrin_fastest" "$empty_fastest" \
  "$(ratio "$zavrin_fastest" "$empty_fastest")" "<= 1.5" "$text_fastest"
row "resident memory, idle (KiB)" "$zavrin_rss" "$empty_rss" \
  "$(ratio "$zavrin_rss" "$empty_rss")" "<= 1.5" "$text_rss"
row "CPU idle over ${idle} s (% of a core)" "$zavrin_cpu" "$empty_cpu" "" "<= 0.2" ""
row "resident memory, connection view (KiB)" "$view_rss" "$empty_rss" \
  "$(ratio "$view_rss" "$empty_rss")" "<= 1.5" ""
row "resident memory, connected (KiB)" "$connected_rss" "$empty_rss" \
  "$(ratio "$connected_rss" "$empty_rss")" "" ""
row "CPU connected over ${idle} s (% of a core)" "$connected_cpu" "$empty_cpu" "" "<= 0.2" ""
echo "while connected, beside the client: proxy guard $guard_cpu %, stand-in core $core_cpu % of a core"
# Any window with Chinese text pays for a CJK face; this is the part of each ratio that is zavrin's.
echo "against the empty window drawing Chinese in the app's face, regular and demi-bold (empty+text):" \
  "first frame $(ratio "$zavrin_first" "$text_first"), resident memory idle" \
  "$(ratio "$zavrin_rss" "$text_rss"), at the connection view $(ratio "$view_rss" "$text_rss")"
echo
echo "resident memory by kind of mapping (KiB)"
printf '%-24s %12s %12s %12s %12s\n' "" "zavrin idle" "empty" "empty+text" "conn. view"
paste -d'|' <(tr '|' '\n' <<<"$breakdown_kinds") <(echo "$zavrin_parts") <(echo "$empty_parts") \
  <(echo "$text_parts") <(echo "$view_parts") |
  awk -F'|' '{ printf "%-24s %12s %12s %12s %12s\n", $1, $2, $3, $4, $5 }'
