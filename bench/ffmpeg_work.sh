#!/usr/bin/env bash
# The FFmpeg work of Corvala's job, for the album benchmark to compare with: per file the analysis
# scan, the verification scan (both the command Corvala runs) and the ALAC encode, then one
# true-peak scan of the file's CD copy when <CD copies folder> holds one (same name). The copies
# are made beforehand, so that only their scans count: that folder holds only the files that had
# to be converted (a file already at 44.1 kHz / 16-bit is copied, not measured). Each file's work
# runs in the order the job needs it (the verification needs the unified file, the copy scan the
# copy), `jobs` files at a time.
#   bench/ffmpeg_work.sh <album folder> <output folder> [jobs] [CD copies folder]
set -euo pipefail
export out="$2"
jobs="${3:-2}" cd_copies="${4:-}"
mkdir -p "$out"

scan() {
  ffmpeg -nostdin -i "$1" -af ebur128=peak=true:metadata=1,ametadata=mode=print:key=lavfi.r128.I,ametadata=mode=print:key=lavfi.r128.true_peak -f null - >/dev/null 2>&1
}

work_one() {
  scan "$1"  # analysis
  scan "$1"  # verification of the unified file
  ffmpeg -nostdin -y -v error -i "$1" -c:a alac -vn -f ipod "$out/$(basename "$1" .wav).m4a"
  local copy="$cd_copies/$(basename "$1")"
  if [ -n "$cd_copies" ] && [ -f "$copy" ]; then scan "$copy"; fi
}
export -f scan work_one
export cd_copies

find "$1" -maxdepth 1 -name '*.wav' -print0 | xargs -0 -n 1 -P "$jobs" bash -ec 'work_one "$1"' _
