#!/usr/bin/env bash
# Runs Corvala on the mixed reference album and checks what it delivered with independent readers:
# loudgain (libebur128) for loudness and true peak, ffprobe for formats and tags. Prints figures.
#   bench/album_proof.sh [build folder]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build/corvala_make_album" "$work/album" --mixed >/dev/null
(cd "$work/album" && sha256sum ./*.wav) > "$work/before.sha"
printf 'y\n\n' | "$build/corvala" "$work/album" > "$work/run.txt"
(cd "$work/album" && sha256sum ./*.wav) > "$work/after.sha"
out="$work/album/output_unified"

echo "== target and verdict (Corvala's report)"
grep -E "Unified Target LUFS|Converged|Max True Peak: .*\)$|Within limit|Exceeds limit" "$work/run.txt"

echo "== unified files measured by loudgain (libebur128): integrated LUFS, true peak dBTP"
loudgain -q -k -O "$out"/*_unified.wav 2>/dev/null | awk -F'\t' 'NR > 1 && $1 !~ /^Album/ {
  n = split($1, parts, "/"); printf "%-34s %s  %s\n", parts[n], $2, $5 }'

echo "== subtypes and rates (ffprobe)"
for f in "$out"/*_unified.wav; do
  printf '%-32s %s\n' "$(basename "$f")" "$(ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$f")"
done

echo "== ALAC files (ffprobe): codec, rate, bits; title/album/artist/track; cover stream"
for f in "$out"/*/*.m4a; do
  printf '%-28s %s | %s | cover:%s\n' "$(basename "$f")" \
    "$(ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,bits_per_raw_sample -of csv=p=0 "$f")" \
    "$(ffprobe -v error -show_entries format_tags=title,album,artist,track -of csv=p=0 "$f")" \
    "$(ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 "$f")"
done

echo "== CD copies (ffprobe)"
for f in "$out"/output_cd44/*.wav; do
  printf '%-36s %s\n' "$(basename "$f")" "$(ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate -of csv=p=0 "$f")"
done

echo "== unified tags (ffprobe) of one file"
ffprobe -v error -show_entries format_tags -of default=nw=1 "$out"/*夜の歌_unified.wav

echo "== inputs byte-identical afterwards"
if diff -q "$work/before.sha" "$work/after.sha" >/dev/null; then echo yes; else echo NO; fi
