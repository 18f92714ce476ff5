#!/usr/bin/env bash
# The FFmpeg work of Corvala's job, for the album benchmark to compare with: per file the analysis
# scan, the verification scan (both the command Corvala runs) and the ALAC encode, plus one
# true-peak scan of each CD copy found in <CD copies folder>. The copies are made beforehand, so
# that only their scans count: that folder holds only the files that had to be converted (a file
# already at 44.1 kHz / 16-bit is copied, not measured). `jobs` tasks at a time, from one queue.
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
}
export -f scan work_one

# One queue, two arguments per task: the album's files first, then the copies, whose scans come
# last in Corvala's job too.
{
  find "$1" -maxdepth 1 -name '*.wav' -printf 'work_one\0%p\0'
  [ -z "$cd_copies" ] || find "$cd_copies" -maxdepth 1 -name '*.wav' -printf 'scan\0%p\0'
} | xargs -0 -n 2 -P "$jobs" bash -ec '"$1" "$2"' _
