#!/usr/bin/env bash
# The whole tool on a generated sequence, from the confirming Enter in the
# depth adjustment to the end of the program, against the codec floor of the
# same files (bench_codec_floor). Runs the real binary in an Xvfb window with
# keys sent by xdotool, as a person would.
# Usage: bench/bench_tool.sh BUILD_DIR [jpg|png|tif] [frames=36] [view width=1920] [view height=1080]
# (tif: LZW strips, as scanners and converters commonly write them)
# Prints seconds from Enter to exit, the floors and the ratio, and what the
# program spent over the same span: its minor page faults (fresh pages it
# touched) and its user and system CPU seconds. The X display is :97, or
# BENCH_TOOL_DISPLAY (":N") where another run holds that one.
set -euo pipefail
build=$(cd "$1" && pwd); ending=${2:-jpg}; frames=${3:-36}; width=${4:-1920}; height=${5:-1080}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/bench_tool_XXXXXX)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/in"
# ImageMagick would keep a JPEG source's compression inside a TIFF.
options=()
[ "$ending" = tif ] && options=(-compress lzw)
for i in $(seq 0 $((frames - 1))); do
  k=$(( i % 6 + 1 ))
  /usr/bin/convert "$source_dir/sample/frame_00$k.jpg" -resize "$((2 * width))x${height}!" -roll "+$((i / 6 * 4))+0" \
    "${options[@]}" "$work/in/f_$(printf %03d "$i").$ending"
done
display=${BENCH_TOOL_DISPLAY:-:97}
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
sleep 1
export DISPLAY=$display

# Waits until the program sits in its key wait: under a quarter of a core over 0.6 s.
wait_idle() {
  local pid=$1 before after
  while kill -0 "$pid" 2>/dev/null; do
    before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    sleep 0.6
    after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    [ $((after - before)) -lt 15 ] && return 0
  done
  return 1
}
window_of() { xdotool search --pid "$1" --name '^Anaglyph Preview$' | head -1; }

# The program's own totals at its exit come from time(1), its parent.
/usr/bin/time -f '%R %U %S' -o "$work/usage" "$build/ostrimel" "$work/in" >"$work/stdout" 2>"$work/stderr" & timer=$!
pid=""
while [ -z "$pid" ] && kill -0 "$timer" 2>/dev/null; do sleep 0.05; pid=$(pgrep -P "$timer" || true); done
wait_idle "$pid"
xdotool windowfocus --sync "$(window_of "$pid")" key Return 2>/dev/null
# A key whose release is lost repeats into the next window.
xdotool keyup Return 2>/dev/null
wait_idle "$pid"
win=$(window_of "$pid")
xdotool windowfocus --sync "$win" 2>/dev/null
# Fields 10, 14 and 15 of stat: minor faults, user and system clock ticks.
read -r -a before < <(cut -d')' -f2- "/proc/$pid/stat")
start=$(date +%s.%N)
xdotool key --window "$win" Return 2>/dev/null
wait "$timer" || true
end=$(date +%s.%N)
read -r faults user system < "$work/usage"
ticks=$(getconf CLK_TCK)
written=$(ls "$work/in/out" | wc -l)
floor=$("$build/bench/bench_codec_floor" "$work/in" 3)
floor_ms=$(echo "$floor" | sed 's/.*floor_ms=\([0-9.]*\).*/\1/')
pool_ms=$(echo "$floor" | sed 's/.*pool_ms=\([0-9.]*\).*/\1/')
tool_ms=$(echo "($end - $start) * 1000" | bc -l)
printf '%s %dx%d frames=%d written=%d tool_ms=%.0f floor_ms=%.0f pool_ms=%.0f ratio=%.3f pool_ratio=%.3f minor_faults=%d user_s=%.2f system_s=%.2f\n' \
  "$ending" "$width" "$height" "$frames" "$written" "$tool_ms" "$floor_ms" "$pool_ms" \
  "$(echo "$tool_ms / $floor_ms" | bc -l)" "$(echo "$pool_ms / $floor_ms" | bc -l)" \
  "$((faults - before[7]))" "$(echo "$user - ${before[11]} / $ticks" | bc -l)" \
  "$(echo "$system - ${before[12]} / $ticks" | bc -l)"
