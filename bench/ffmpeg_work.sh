#!/usr/bin/env bash
# The FFmpeg work that Corvala's job cannot do without, for the album benchmark to compare with:
# per file two loudness scans (the command Corvala runs) and one ALAC encode, `jobs` files at a time.
#   bench/ffmpeg_work.sh <album folder> <output folder> [jobs]
set -euo pipefail
export out="$2"
mkdir -p "$out"

work_one() {
  for scan in 1 2; do
    ffmpeg -nostdin -i "$1" -af ebur128=peak=true -f null - 2>/dev/null
  done
  ffmpeg -nostdin -y -v error -i "$1" -c:a alac -vn -f ipod "$out/$(basename "$1" .wav).m4a"
}
export -f work_one

find "$1" -maxdepth 1 -name '*.wav' -print0 | xargs -0 -P "${3:-2}" -I{} bash -ec 'work_one "$1"' _ {}
