#!/usr/bin/env bash
# Corvala's job as a hand-made script of sox and ffmpeg would do it, for the album benchmark to
# compare with: trim head and tail silence, scan, one common gain under a true-peak ceiling, gain
# (with TPDF dither for 16-bit files), verify scan (lowering the target until the ceiling holds),
# ALAC with tags and cover, CD copies (44.1 kHz / 16-bit, linear-phase very-high-quality rate,
# TPDF dither) and the true peak of each converted copy, as Corvala checks them. Each step runs over
# the files `jobs` at a time and finishes before the next starts.
#   bench/album_script.sh <album folder> <output folder> [jobs]
set -euo pipefail
export album="$1" out="$2"
jobs="${3:-2}"
export ceiling=-0.5

mkdir -p "$out/trimmed" "$out/scan" "$out/unified" "$out/alac" "$out/cd44"

# Runs the function $1 once per file read from standard input (NUL-separated), $jobs at a time.
each() {
  xargs -0 -P "$jobs" -I{} bash -ec "$1 \"\$1\"" _ {}
}

# Integrated loudness and true peak of a file, "LUFS dBTP", from the summary of ffmpeg's ebur128.
loudness() {
  ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 |
    awk '/Summary:/ { s = 1 } s && $1 == "I:" { i = $2 } s && $1 == "Peak:" { p = $2 }
         END { print i, p }'
}

trim_one() {
  # 0.2 s before the first sound and 1.0 s after the last: the album's silences are digital zero,
  # so padding gives back what trimming to that distance would keep.
  sox -V1 "$1" "$out/trimmed/$(basename "$1")" \
    silence 1 0.1 -50d reverse silence 1 0.1 -50d reverse pad 0.2 1.0
}

scan_one() { loudness "$1" > "$out/scan/$(basename "$1").txt"; }

gain_one() {
  local name gain_db effects
  name="$(basename "$1")"
  gain_db="$(awk -v t="$(cat "$out/target.txt")" '{ printf "%.4f", t - $1 }' "$out/scan/$name.txt")"
  effects=(gain "$gain_db")
  [ "$(soxi -b "$1")" = 16 ] && effects+=(dither)
  sox -V1 "$1" "$out/unified/$name" "${effects[@]}"
  loudness "$out/unified/$name" > "$out/scan/$name.verify.txt"
}

alac_one() {
  local name="$(basename "$1" .wav)"
  ffmpeg -nostdin -v error -y -i "$1" -i "$album/$name.wav" -map 0:a -map 1:v? -map_metadata 1 \
    -c:a alac -c:v copy -disposition:v attached_pic "$out/alac/$name.m4a"
}

cd_one() {
  local target="$out/cd44/$(basename "$1" .wav)_cd.wav"
  if [ "$(soxi -r "$1")" = 44100 ] && [ "$(soxi -b "$1")" = 16 ]; then
    cp "$1" "$target"
  else
    sox -V1 "$1" -b 16 "$target" rate -v -L 44100 dither
    loudness "$target" > "$target.peak.txt"
  fi
}
export -f loudness trim_one scan_one gain_one alac_one cd_one

files() { find "$1" -maxdepth 1 -name '*.wav' -print0; }

files "$album" | each trim_one
files "$out/trimmed" | each scan_one

# The highest loudness at which every file's true peak stays under the ceiling.
cat "$out"/scan/*.txt | awk -v c="$ceiling" 'NR == 1 || $1 - $2 + c < t { t = $1 - $2 + c }
  END { printf "%.4f\n", t }' > "$out/target.txt"
for attempt in 1 2 3 4 5; do
  files "$out/trimmed" | each gain_one
  excess="$(cat "$out"/scan/*.verify.txt | awk -v c="$ceiling" '
    { e = $2 - c; if (NR == 1 || e > m) m = e } END { printf "%.4f", m }')"
  awk -v e="$excess" 'BEGIN { exit !(e <= 0.01) }' && break
  awk -v e="$excess" '{ printf "%.4f\n", $1 - e }' "$out/target.txt" > "$out/target.next"
  mv "$out/target.next" "$out/target.txt"
  rm -f "$out"/scan/*.verify.txt
done

files "$out/unified" | each alac_one
files "$out/unified" | each cd_one
cat "$out"/cd44/*.peak.txt 2>/dev/null | awk -v c="$ceiling" '$2 > c + 0.01 { n++ }
  END { if (n) print n " CD copies over the ceiling" }'
rm -r "$out/trimmed"
