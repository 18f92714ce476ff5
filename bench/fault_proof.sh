#!/usr/bin/env bash
# Runs Corvala through the faults a release tool meets (bad inputs, hostile names and links, failing
# and hanging FFmpeg programs, a full disk, kill -9 and Ctrl+C at every stage) and checks what each
# run leaves behind: no file under a final name is broken (every WAV's sizes agree with its length
# and it decodes to its end, every .m4a opens in ffprobe), no temporary of the run is left (neither
# in the private temporary folder nor beside the outputs), the inputs are byte-identical, and the
# exit status is the one the case calls for. Prints one table.
#   bench/fault_proof.sh [build folder]     (default: build)
set -uo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
corvala="$build/corvala"
make_album="$build/corvala_make_album"
real_ffmpeg="$(command -v ffmpeg)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

rows=()
failures=0

# Structure of a WAV file: the RIFF size matches the file, a data chunk with frames is there and
# lies inside the file, and FFmpeg decodes it to the end without an error.
wav_is_whole() {
  python3 - "$1" <<'EOF' || return 1
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:4] in (b'RIFF', b'RF64') and data[8:12] == b'WAVE'
if data[:4] == b'RIFF':
    assert struct.unpack('<I', data[4:8])[0] + 8 == len(data), 'RIFF size'
pos, found = 12, False
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
    if cid == b'data':
        assert size > 0 and pos + 8 + size <= len(data), 'data size'
        found = True
    pos += 8 + size + (size & 1)
assert found, 'no data'
EOF
  ffmpeg -nostdin -v error -xerror -i "$1" -f null - >/dev/null 2>&1
}

# Broken files under final names, below one folder.
check_outputs() {
  local folder="$1" broken=0
  [ -d "$folder" ] || { echo 0; return; }
  while IFS= read -r -d '' f; do
    case "$(basename "$f")" in
      .corvala_*) ;;
      *.wav) wav_is_whole "$f" || broken=$((broken + 1)) ;;
      *.m4a) ffprobe -v error -show_entries stream=codec_name "$f" 2>/dev/null </dev/null | grep alac >/dev/null ||
               broken=$((broken + 1)) ;;
    esac
  done < <(find "$folder" -type f -print0)
  echo "$broken"
}

# A fake ffmpeg: every call goes to the real one, except calls with `marker` among their arguments,
# which run `fault` first (and end there if it exits).
make_fake() {
  local folder="$1" marker="$2" fault="$3"
  mkdir -p "$folder"
  cat > "$folder/ffmpeg" <<EOF
#!/bin/sh
for a in "\$@"; do if [ "\$a" = "$marker" ]; then
$fault
fi; done
exec "$real_ffmpeg" "\$@"
EOF
  chmod +x "$folder/ffmpeg"
}

# Waits up to 60 s for a file matching a pattern (a glob) to exist.
wait_for() {
  for _ in $(seq 600); do
    compgen -G "$1" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Records one row: case, expected and actual status, broken files under final names, temporaries
# left (in the temporary folder or beside the outputs; a planted audio_trimmed link is no
# temporary), inputs unchanged, and a further check of the case. `allow_left` for kill -9, which
# no program can clean up after.
record() {
  local name="$1" expected="$2" status="$3" dir="$4" extra="${5:-yes}" allow_left="${6:-no}"
  local broken left inputs verdict
  broken="$(check_outputs "$dir/album/output_unified")"
  left=$(( $(find "$dir/album" -name '.corvala_*' | wc -l) + $(ls -A "$dir/tmp" | grep -vc '^audio_trimmed$') ))
  inputs=yes
  (cd "$dir/album" && sha256sum -c --quiet "$dir/before.sha" >/dev/null 2>&1) || inputs=no
  verdict=ok
  if [ "$status" != "$expected" ] || [ "$broken" != 0 ] || [ "$inputs" != yes ] ||
     [ "$extra" != yes ] || { [ "$left" != 0 ] && [ "$allow_left" != yes ]; }; then
    verdict=FAIL
    failures=$((failures + 1))
  fi
  rows+=("$(printf '%-40s %8s %6s %6s %5s %6s %5s  %s' "$name" "$expected" "$status" "$broken" \
    "$left" "$inputs" "$extra" "$verdict")")
}

# A fresh case folder with the demo album (three tagged tracks) or the given files.
new_case() {
  local dir="$root/case$((${#rows[@]} + 1))"
  mkdir -p "$dir/tmp" "$dir/bin"
  "$make_album" "$dir/album" ${1:-} >/dev/null
  (cd "$dir/album" && find . -maxdepth 1 -type f -name '*.wav' -print0 | xargs -0 sha256sum) > "$dir/before.sha"
  echo "$dir"
}

# Runs corvala in a case folder; standard input from a file. Extra environment via env_args.
run() {
  local dir="$1" input="$2"; shift 2
  printf '%b' "$input" > "$dir/stdin"
  (cd "$dir" && env TMPDIR="$dir/tmp" PATH="$dir/bin:$PATH" "${env_args[@]}" \
    "${program:-$corvala}" "$@" < "$dir/stdin" > "$dir/out.txt" 2>&1)
  echo $?
}

# Runs corvala in the background with standard input held open (descriptor 7); sets `pid`.
start() {
  local dir="$1" input="$2"; shift 2
  mkfifo "$dir/stdin"
  (cd "$dir" && exec env TMPDIR="$dir/tmp" PATH="$dir/bin:$PATH" "$corvala" "$@" \
    < "$dir/stdin" > "$dir/out.txt" 2>&1) &
  pid=$!
  exec 7> "$dir/stdin"
  printf '%b' "$input" >&7
}
# Closes standard input a moment after the break (the exit pause then ends) and sets `status`.
finish() {
  sleep 0.5
  exec 7>&-
  wait "$pid"
  status=$?
}
line_count() { grep -c -- "$2" "$1/out.txt"; }
has() { grep -q -- "$2" "$1/out.txt" && echo yes || echo no; }


# Replaces the ID3 chunk of a WAV file with a tag made for a case: "big" (a title and 2 MB of
# private data), "nested" (a title inside 20,000 nested chapter frames) or "inflate" (a frame that
# zlib inflates to 300 MB).
retag() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys, zlib
path, kind = sys.argv[1], sys.argv[2]
def ss(n): return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])
def frame(fid, body, flags=0): return fid + ss(len(body)) + bytes([0, flags]) + body
title = frame(b'TIT2', b'\x03Dawn')
if kind == 'big':
    frames = title + frame(b'PRIV', b'corvala\x00' + bytes(2 * 1024 * 1024))
elif kind == 'nested':
    frames = title
    for _ in range(20000):
        frames = frame(b'CHAP', b'c\x00' + bytes(16) + frames)
else:
    body = b'\x03' + bytes(300 * 1024 * 1024)
    frames = title + frame(b'TIT3', ss(len(body)) + zlib.compress(body, 9), 0x09)
tag = b'ID3\x04\x00\x00' + ss(len(frames)) + frames
data = open(path, 'rb').read()
chunks, pos = [], 12
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
    if cid.lower() != b'id3 ':
        chunks.append(data[pos:pos + 8 + size + (size & 1)])
    pos += 8 + size + (size & 1)
chunk = b'id3 ' + struct.pack('<I', len(tag)) + tag + (b'\x00' if len(tag) & 1 else b'')
body = b'WAVE' + b''.join(chunks) + chunk
open(path, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
EOF
}
# Bytes of a WAV file's data chunk.
data_bytes() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 12
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
    if cid == b'data':
        print(size)
    pos += 8 + size + (size & 1)
EOF
}
rehash() { (cd "$1/album" && sha256sum ./*.wav) > "$1/before.sha"; }

env_args=()
program=""

# 1. A clean run.
d="$(new_case)"; s="$(run "$d" 'n\n\n' album)"
record "clean run" 0 "$s" "$d" "$(has "$d" "Successfully converted 3 files")"

# 2. kill -9 while the unified files are being saved, then --alac-only on what is left.
d="$(new_case "--long 2")"
printf 'n\n\n' > "$d/stdin"
(cd "$d" && exec env TMPDIR="$d/tmp" "$corvala" album < "$d/stdin" > "$d/out.txt" 2>&1) & pid=$!
wait_for "$d/album/output_unified/.corvala_*"; kill -9 "$pid"; wait "$pid"; s=$?
record "kill -9 while saving" 137 "$s" "$d" yes yes
s="$(cd "$d/album" && TMPDIR="$d/tmp" "$corvala" --alac-only > "$d/out.txt" 2>&1; echo $?)"
found="$(grep -c '_unified.wav ->' "$d/out.txt")"
record "  then --alac-only ($found converted)" "$([ "$found" = 0 ] && echo 1 || echo 0)" "$s" "$d" \
  "$([ "$(line_count "$d" '\[FAILED\]')" = 0 ] && echo yes || echo no)" yes

# 3. Ctrl+C during ALAC, during the CD copies, in STEP1, at the CD question, at the exit pause.
d="$(new_case)"; make_fake "$d/bin" ipod "touch '$d/mark'; sleep 30"
start "$d" '' album; wait_for "$d/mark"; kill -INT "$pid"; finish
record "Ctrl+C during ALAC" 130 "$status" "$d" \
  "$([ "$(line_count "$d" 'All processing completed')" = 0 ] && echo yes || echo no)"

d="$(new_case "--long 2")"
start "$d" 'y\n' album; wait_for "$d/album/output_unified/output_cd44/.corvala_*"
kill -INT "$pid"; finish
record "Ctrl+C during the CD copies" 130 "$status" "$d" \
  "$([ -z "$(ls "$d/album/output_unified/output_cd44" 2>/dev/null)" ] && echo yes || echo no)"

d="$(new_case "--long 2")"; make_fake "$d/bin" -filters "(sleep 0.5; touch '$d/mark') &"
start "$d" '' album; wait_for "$d/mark"; kill -INT "$pid"; finish
record "Ctrl+C in STEP1" 130 "$status" "$d" \
  "$([ ! -e "$d/album/trimmed" ] && echo yes || echo no)"

for at in "Convert to CD format? (y/n): " "Press Enter to exit..."; do
  d="$(new_case)"
  input=''; [ "$at" = "Press Enter to exit..." ] && input='n\n'
  start "$d" "$input" album
  for _ in $(seq 600); do grep -qF -- "$at" "$d/out.txt" && break; sleep 0.1; done
  kill -INT "$pid"; finish
  record "Ctrl+C at \"${at:0:24}\"" 130 "$status" "$d" \
    "$([ ! -e "$d/album/output_unified/exit_error.txt" ] && echo yes || echo no)"
done

# 4. FFmpeg faults: every ALAC encode fails after writing half a file; every encode hangs past
#    the time limit; the capability test fails; no FFmpeg at all.
d="$(new_case)"
make_fake "$d/bin" ipod "for l in \"\$@\"; do last=\"\$l\"; done; head -c 5000 /dev/urandom > \"\$last\"; exit 1"
s="$(run "$d" 'n\n\n' album)"
record "every ALAC encode fails half way" 1 "$s" "$d" "$(has "$d" "Failed conversions: 3 files")"

d="$(new_case)"; mkdir -p "$d/prog"; cp "$corvala" "$d/prog/corvala"
printf 'ffmpeg:\n  alac_conversion_timeout: 2\n' > "$d/prog/settings.yaml"
make_fake "$d/bin" ipod "for l in \"\$@\"; do last=\"\$l\"; done; head -c 5000 /dev/urandom > \"\$last\"; sleep 30"
program="$d/prog/corvala"; s="$(run "$d" 'n\n\n' album)"; program=""
record "every ALAC encode times out" 1 "$s" "$d" "$(has "$d" "Failed conversions: 3 files")"

d="$(new_case)"; make_fake "$d/bin" alac "exit 1"
s="$(run "$d" 'n\n\n' album)"
record "ALAC capability test fails" 1 "$s" "$d" "$(has "$d" "Skipping ALAC conversion")"

d="$(new_case)"; s="$(cd "$d" && printf '\n' | env TMPDIR="$d/tmp" PATH="$d/bin" "$corvala" album > "$d/out.txt" 2>&1; echo $?)"
record "no FFmpeg" 1 "$s" "$d" "$(has "$d" "FFmpeg not installed")"

# 5. A full disk: no file may grow beyond 2 MB (writes past it fail as on a full disk).
d="$(new_case)"
s="$(cd "$d" && printf 'y\n\n' > stdin && (trap '' XFSZ; ulimit -f 2048; exec env TMPDIR="$d/tmp" "$corvala" album) < stdin > out.txt 2>&1; echo $?)"
record "full disk (files capped at 2 MB)" 1 "$s" "$d"

# 6. Bad inputs: every file unreadable; one file unreadable among good ones.
d="$(new_case)"
for f in "$d"/album/*.wav; do head -c 300 /dev/urandom > "$f"; done
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'n\n\n' album)"
record "every input unreadable" 1 "$s" "$d" \
  "$( [ "$(has "$d" "No files remaining after silence trimming")" = yes ] && [ ! -e "$d/album/trimmed" ] && echo yes || echo no)"

d="$(new_case)"; head -c 300 /dev/urandom > "$d/album/bad.wav"
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'n\n\n' album)"
record "one input unreadable" 1 "$s" "$d" "$(has "$d" "Successfully converted 3 files")"

# 7. Hostile names and links.
d="$(new_case)"; mkdir -p "$d/album/output_unified"
ln -s "../01 Dawn.wav" "$d/album/output_unified/01 Dawn_unified.wav"
s="$(run "$d" 'n\n\n' album)"
record "link at a unified name -> the master" 0 "$s" "$d" \
  "$([ ! -L "$d/album/output_unified/01 Dawn_unified.wav" ] && echo yes || echo no)"

d="$(new_case)"; mkdir -p "$d/victim"; echo mine > "$d/victim/keep.txt"
ln -s "$d/victim" "$d/album/trimmed"
s="$(run "$d" 'n\n\n' album)"
record "trimmed is the user's link" 0 "$s" "$d" \
  "$([ -L "$d/album/trimmed" ] && [ "$(ls "$d/victim")" = keep.txt ] && echo yes || echo no)"

d="$(new_case)"; mkdir -p "$d/victim"; echo mine > "$d/victim/01 Dawn_trimmed.wav"
ln -s "$d/victim" "$d/tmp/audio_trimmed"; echo file > "$d/album/trimmed"
s="$(run "$d" 'n\n\n' album)"
record "fallback folder, link planted in TMPDIR" 0 "$s" "$d" \
  "$([ "$(cat "$d/victim/01 Dawn_trimmed.wav")" = mine ] && [ "$(ls "$d/tmp")" = audio_trimmed ] && echo yes || echo no)"

d="$(new_case)"; long="$(printf '夜%.0s' $(seq 80))"
mv "$d/album/01 Dawn.wav" "$d/album/$long.wav"
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'n\n\n' album)"
record "244-byte file name" 0 "$s" "$d" "$([ -e "$d/album/output_unified/Night Songs/$long.m4a" ] && echo yes || echo no)"

d="$(new_case)"; long_album="$(printf '歌%.0s' $(seq 300))"
for f in "$d"/album/*.wav; do
  ffmpeg -nostdin -v error -i "$f" -c copy -metadata album="$long_album" -write_id3v2 1 "$f.tmp.wav" && mv "$f.tmp.wav" "$f"
done
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'n\n\n' album)"
record "900-byte album name" 0 "$s" "$d" "$(has "$d" "Successfully converted 3 files")"

d="$(new_case)"; mkdir "$d/album/folder.wav"
s="$(run "$d" 'n\n\n' album)"
record "a folder named folder.wav" 0 "$s" "$d" "$(has "$d" "Found 3 WAV file(s)")"

d="$(new_case)"; mkdir -p "$d/prog"; cp "$corvala" "$d/prog/corvala"
printf 'processing:\n  target_tp_db: "-3.0\n' > "$d/prog/settings.yaml"
program="$d/prog/corvala"; s="$(run "$d" 'n\n\n' album)"; program=""
record "unterminated quoted YAML value" 0 "$s" "$d" "$(has "$d" "Config file YAML error: ")"

# 8. Files that are not what they seem, and writes that do not reach the disk.
d="$(new_case)"
for f in "$d"/album/*.wav; do retag "$f" big; done; rehash "$d"
cap_kb=$(( ($(data_bytes "$d/album/01 Dawn.wav") + 1048576) / 1024 ))
s="$(cd "$d" && printf 'n\n\n' > stdin && (trap '' XFSZ; ulimit -f "$cap_kb"; exec env TMPDIR="$d/tmp" "$corvala" album) < stdin > out.txt 2>&1; echo $?)"
record "full disk during the tag save" 1 "$s" "$d" "$(has "$d" "the tag save left the file cut short")"

d="$(new_case)"; retag "$d/album/01 Dawn.wav" nested; rehash "$d"
s="$(run "$d" 'n\n\n' album)"
record "20,000 nested chapter frames" 1 "$s" "$d" \
  "$( [ "$(has "$d" "nested more than 32 deep")$(has "$d" "Successfully converted 2 files")" = yesyes ] && echo yes || echo no)"

d="$(new_case)"; retag "$d/album/01 Dawn.wav" inflate; rehash "$d"
s="$(run "$d" 'n\n\n' album)"
record "a tag frame inflating to 300 MB" 1 "$s" "$d" \
  "$( [ "$(has "$d" "inflate to more than 64 MB")$(has "$d" "Successfully converted 2 files")" = yesyes ] && echo yes || echo no)"

d="$(new_case)"; f="$d/album/01 Dawn.wav"
head -c $(( $(stat -c %s "$f") * 3 / 5 )) "$f" > "$f.cut" && mv "$f.cut" "$f"; rehash "$d"
s="$(run "$d" 'n\n\n' album)"
record "a master cut short" 1 "$s" "$d" \
  "$( [ "$(has "$d" "The file is cut short")$(has "$d" "Successfully converted 2 files")" = yesyes ] && echo yes || echo no)"

d="$(new_case)"
make_fake "$d/bin" ipod "for l in \"\$@\"; do last=\"\$l\"; done; head -c 50000 /dev/urandom > \"\$last\"; exit 0"
s="$(run "$d" 'n\n\n' album)"
record "ALAC encode exits 0 with garbage" 1 "$s" "$d" "$(has "$d" "Failed conversions: 3 files")"

d="$(new_case)"
ffmpeg -nostdin -v error -i "$d/album/01 Dawn.wav" -f mp3 "$d/mp3" && mv "$d/mp3" "$d/album/01 Dawn.wav"
ffmpeg -nostdin -v error -i "$d/album/03 Café Crème.wav" -f w64 "$d/w64" && mv "$d/w64" "$d/album/03 Café Crème.wav"
rehash "$d"
s="$(run "$d" 'n\n\n' album)"
record "MP3 and W64 data named .wav" 0 "$s" "$d" "$(has "$d" "Successfully converted 3 files")"
# --- Settings, inputs and messages (issue 20) ---
# Runs corvala from a copy beside a settings file with the given text.
with_settings() {
  mkdir -p "$1/prog"; cp "$corvala" "$1/prog/corvala"; printf '%b' "$2" > "$1/prog/settings.yaml"
  program="$1/prog/corvala"
}
no_line() { grep -q -- "$2" "$1/out.txt" && echo no || echo yes; }
both() { [ "$1" = yes ] && [ "$2" = yes ] && echo yes || echo no; }

d="$(new_case)"; with_settings "$d" 'processing:\n  target_tp_db: -6\nparallel_processing:\n  max_workers: -1\n'
s="$(run "$d" 'n\n\n' album)"; program=""
record "config: good value, then a bad one" 0 "$s" "$d" \
  "$(both "$(has "$d" "Config file loading error: 'max_workers'")" "$(both "$(has "$d" 'Limit: -0.5 dB')" "$(no_line "$d" 'Limit: -6')")")"

d="$(new_case)"; with_settings "$d" 'ffmpeg:\n  alac_conversion_timeout: 1e10\n'
s="$(run "$d" 'n\n\n' album)"; program=""
record "config: ALAC time limit 1e10" 0 "$s" "$d" \
  "$(both "$(has "$d" "Config file loading error: 'alac_conversion_timeout'")" "$(has "$d" "Successfully converted 3 files")")"

d="$(new_case)"; with_settings "$d" 'processing:\n  target_tp_db: +6\n'
s="$(run "$d" 'n\n\n' album)"; program=""
record "config: ceiling +6 dBTP" 0 "$s" "$d" \
  "$(both "$(has "$d" "Config file loading error: 'target_tp_db' must be between -20 and 0")" "$(has "$d" 'Limit: -0.5 dB')")"

d="$(new_case)"; with_settings "$d" 'parallel_processing:\n  max_workers: 1\n'
s="$(run "$d" 'n\n\n' album)"; program=""
record "config: max_workers 1" 0 "$s" "$d" "$(has "$d" "Using 1 threads for all processing stages")"

d="$(new_case)"; s="$(run "$d" 'n\n\n' album album/missing.wav)"
record "a named input is missing" 1 "$s" "$d" "$(has "$d" "Warning: Skipping album/missing.wav: ")"

d="$(new_case)"; ln -s loop.wav "$d/loop.wav"; s="$(run "$d" 'n\n\n' album loop.wav)"
record "a named input is a link loop" 1 "$s" "$d" "$(has "$d" "Warning: Skipping loop.wav: ")"

d="$(new_case)"; mv "$d/album/01 Dawn.wav" "$d/album/*Dawn.wav"
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'n\n\n' 'album/*Dawn.wav')"
record "a named input *Dawn.wav" 0 "$s" "$d" \
  "$([ -f "$d/album/output_unified/*Dawn_unified.wav" ] && echo yes || echo no)"

# The first scan of a unified file reports -30 LUFS (another file's loudness); its true peak is
# the real one, so the run converges as it would.
d="$(new_case)"
cat > "$d/bin/ffmpeg" <<EOF
#!/bin/sh
case "\$*" in *output_unified/.corvala_*ebur128*)
  if mkdir "$d/lied" 2>/dev/null; then
    "$real_ffmpeg" "\$@" 2>&1 >/dev/null |
      sed -E 's/(lavfi\.r128\.I=)-?[0-9.]+/\1-30.000/; s/(I: +)-?[0-9.]+( LUFS)/\1-30.0\2/' >&2
    exit 0
  fi;;
esac
exec "$real_ffmpeg" "\$@"
EOF
chmod +x "$d/bin/ffmpeg"
s="$(run "$d" 'n\n\n' album)"
# The iterations check each file's loudness against the target: the lie costs an iteration, and
# what is delivered was measured truthfully (no file ends off target).
record "a scan that lies once is measured again" 0 "$s" "$d" \
  "$([ "$(line_count "$d" 'Loudness off target by up to')" -ge 1 ] &&
     [ "$(line_count "$d" 'LU from the target')" = 0 ] && echo yes || echo no)"

d="$(new_case)"; head -c 300 /dev/urandom > "$d/album/bad.wav"
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'n\n\n' album)"
record "a failed run does not claim completion" 1 "$s" "$d" \
  "$(both "$(no_line "$d" 'All processing completed')" "$(has "$d" 'Processing ended with failures')")"

d="$(new_case)"
make_fake "$d/bin" ipod "for l in \"\$@\"; do last=\"\$l\"; done; : > \"\$last\"; echo '[ipod] muxer on fire' >&2; exit 1"
s="$(run "$d" 'n\n\n' album)"
record "[FAILED] lines carry FFmpeg's reason" 1 "$s" "$d" \
  "$([ "$(line_count "$d" '\[FAILED\] - \[ipod\] muxer on fire')" = 3 ] && echo yes || echo no)"

d="$(new_case)"; make_fake "$d/bin" -version "touch '$d/mark'; sleep 30"
start "$d" '' album; wait_for "$d/mark"; kill -INT "$pid"; finish
record "Ctrl+C in the FFmpeg check" 130 "$status" "$d" "$(no_line "$d" 'Log save error')"

d="$(new_case)"
for f in "$d"/album/*.wav; do
  ffmpeg -nostdin -v error -i "$f" -c copy -metadata album=output_cd44 -write_id3v2 1 "$f.tmp.wav" && mv "$f.tmp.wav" "$f"
done
(cd "$d/album" && sha256sum ./*.wav) > "$d/before.sha"
s="$(run "$d" 'y\n\n' album)"
record "album tag output_cd44" 0 "$s" "$d" \
  "$([ "$(ls "$d/album/output_unified/alac" | grep -c '\.m4a$')" = 3 ] &&
     [ -z "$(ls "$d/album/output_unified/output_cd44" | grep -v -e '_cd\.wav$' -e '^album\.cue$')" ] &&
     echo yes || echo no)"

d="$(new_case)"; mkdir -p "$d/victim" "$d/album/output_unified"; ln -s "$d/victim" "$d/album/output_unified/Night Songs"
s="$(run "$d" 'n\n\n' album)"
record "album folder is a link" 1 "$s" "$d" \
  "$(both "$([ -z "$(ls -A "$d/victim")" ] && echo yes || echo no)" "$(has "$d" 'it is not followed')")"

# Two runs on one album: the first waits at the CD question while the second starts.
d="$(new_case)"
start "$d" '' album
for _ in $(seq 1200); do grep -qF "Convert to CD format?" "$d/out.txt" && break; sleep 0.1; done
s="$(cd "$d" && printf 'n\n\n' | env TMPDIR="$d/tmp" "$corvala" album > "$d/second.txt" 2>&1; echo $?)"
second_said="$(grep -c 'Another run of Corvala is working in' "$d/second.txt")"
printf 'n\n\n' >&7; finish
record "second run on one album" 1 "$s" "$d" \
  "$([ "$second_said" = 1 ] && [ "$status" = 0 ] && echo yes || echo no)"

# kill -9 while the lock is held: the lock file stays, and the next run takes it over.
d="$(new_case "--long 2")"
printf 'n\n\n' > "$d/stdin"
(cd "$d" && exec env TMPDIR="$d/tmp" "$corvala" album < "$d/stdin" > "$d/out.txt" 2>&1) & pid=$!
wait_for "$d/album/trimmed/*"; kill -9 "$pid"; wait "$pid"
s="$(run "$d" 'n\n\n' album)"
record "  then a rerun (stale lock)" 0 "$s" "$d" "$(has "$d" "Successfully converted 1 files")" yes

# kill -9 while STEP2 writes its files, then a normal rerun: the killed run's temporaries go.
d="$(new_case "--long 2")"
printf 'n\n\n' > "$d/stdin"
(cd "$d" && exec env TMPDIR="$d/tmp" "$corvala" album < "$d/stdin" > "$d/out.txt" 2>&1) & pid=$!
wait_for "$d/album/output_unified/.corvala_*.part"; kill -9 "$pid"; wait "$pid"
rm -rf "$d/tmp"/*  # what a killed run leaves in the system's temporary folder is not the album's
s="$(run "$d" 'n\n\n' album)"
record "kill -9 in STEP2, then a rerun" 0 "$s" "$d" \
  "$(has "$d" "unfinished file(s) left by an interrupted run")"

printf '%-40s %8s %6s %6s %5s %6s %5s  %s\n' case expected status broken left inputs check verdict
printf '%s\n' "${rows[@]}"
echo "cases: ${#rows[@]}, failed: $failures"
[ "$failures" = 0 ]
