#!/usr/bin/env bash
# One real album in each loudness mode: the Debian-music album (bench/debian_album.sh) through
# Corvala with no switch, a target, album balance (with and without a target), a preset and
# --no-trim, and loudgain's (libebur128's) figures for the unified files of each run.
#
#   bench/modes_proof.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
make_album="$build/corvala_make_album"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/debian_album.sh
. bench/debian_album.sh
make_debian_album "$work/source"

# The loudness every input has after STEP1's cut, for the balance runs: loudgain on the inputs
# (the silence STEP1 removes is under the meter's gate, so it does not move them).
loudgain -q -k -O "$work/source"/*.wav 2>/dev/null | awk -F'\t' 'NR > 1 && $1 != "Album" {
  n = split($1, p, "/"); print p[n] "\t" $2 }' | sed 's/ LUFS//' > "$work/inputs.tsv"

run_mode() {
  local label="$1"; shift
  local album="$work/$label"
  cp -r "$work/source" "$album"
  "$build/corvala" --no-cd --no-pause "$@" "$album" > "$work/$label.txt" || true
  echo "######## $label: corvala $*"
  grep -E "Target LUFS|Set by|Mode:|Preset:|Converged|Max True Peak: .*\(Limit: [^)]*\)$|Warning" \
    "$work/$label.txt" | grep -v "unified measurement" || true
  loudgain -q -k -O "$album/output_unified"/*_unified.wav 2>/dev/null | awk -F'\t' -v inputs="$work/inputs.tsv" '
    BEGIN { while ((getline line < inputs) > 0) { split(line, f, "\t"); before[f[1]] = f[2] } }
    NR == 1 || $1 == "Album" { next }
    { n = split($1, p, "/"); name = p[n]; sub(/_unified\.wav$/, ".wav", name)
      lufs = $2 + 0; tp = $5; sub(/ dBTP/, "", tp)
      if (count == 0 || lufs < low) low = lufs; if (count == 0 || lufs > high) high = lufs
      if (count == 0 || tp + 0 > peak) peak = tp + 0
      shift_by = (name in before) ? sprintf("%+.2f", lufs - before[name]) : "?"
      printf "  %-30s %8.2f LUFS  %7.2f dBTP  moved %s LU\n", name, lufs, tp, shift_by
      count++ }
    END { printf "  spread %.2f LU, highest true peak %.2f dBTP (loudgain)\n", high - low, peak }'
  # What the run measured with FFmpeg: each track's loudness after against its analysed one.
  python3 - "$album"/output_unified/corvala_report_*.json <<'PY'
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
moves = [f["final_lufs"] - f["integrated_lufs"] for f in report["files"] if f["final_lufs"] is not None]
album = report["album"]
print(f"  report: target {album['target_lufs']} set by {album['target_set_by']}, "
      f"{album['iterations']} iteration(s); FFmpeg's moves from the analysed loudness "
      f"{min(moves):+.3f} to {max(moves):+.3f} LU")
PY
}

run_mode default
run_mode target-16 --target-lufs=-16
run_mode balance --balance
run_mode balance-14 --balance --target-lufs=-14
run_mode spotify --preset=spotify
run_mode aes-album --preset=aes-album
run_mode no-trim --no-trim
