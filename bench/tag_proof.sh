#!/usr/bin/env bash
# Runs Corvala on one WAV file whose ID3v2.4 tag mutagen writes (frames that taggers write for a
# release), and reads the delivered .m4a back with four readers of their own: mutagen (the item by
# its exact name), AtomicParsley, ffprobe and MediaInfo (the value, under whatever name each gives
# it). Prints one row a frame and a count per reader.
#
#   bench/tag_proof.sh [build folder] [--before other build folder]
#
# Needs the Debian packages atomicparsley, mediainfo and python3-mutagen (for /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build before=""
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before="$2"; shift ;;
    *) build="$1" ;;
  esac
  shift
done
python=/usr/bin/python3
for tool in AtomicParsley mediainfo ffprobe; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install atomicparsley mediainfo ffmpeg" >&2; exit 1; }
done
"$python" -c 'import mutagen' 2>/dev/null || { echo "missing mutagen: apt-get install python3-mutagen" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# frame | how mutagen writes it | MP4 item | value read back (empty: no item expected)
rows() {
  cat <<'EOF'
TIT2|TIT2|©nam|Night Song
TALB|TALB|©alb|Tag Proof
TPE1|TPE1|©ART|Performer
TOPE|TOPE|----:com.apple.iTunes:ORIGINALARTIST|Original Artist
TPE2|TPE2|aART|Album Artist
TRCK|TRCK|trkn|3/12
TCON|TCON|©gen|Ambient
COMM|COMM::eng|©cmt|A comment
COMM|COMM:liner:eng|----:com.apple.iTunes:liner|Liner notes
USLT|USLT::eng|©lyr|First line / second line
TIT1|TIT1|©grp|Grouping
TIT3|TIT3|----:com.apple.iTunes:SUBTITLE|Subtitle
TKEY|TKEY|----:com.apple.iTunes:initialkey|F#m
TSOP|TSOP|soar|Performer, The
TSOT|TSOT|sonm|Night Song, The
TCMP|TCMP|cpil|1
TMOO|TMOO|----:com.apple.iTunes:MOOD|Calm
TPUB|TPUB|----:com.apple.iTunes:LABEL|Proof Label
TSRC|TSRC|----:com.apple.iTunes:ISRC|XXPRF2400001
TLAN|TLAN|----:com.apple.iTunes:LANGUAGE|eng
TMED|TMED|----:com.apple.iTunes:MEDIA|Digital Media
TENC|TENC|©too|Mastering Studio
TDOR|TDOR|----:com.apple.iTunes:originaldate|1999-03-01
WXXX|WXXX:Bandcamp|----:com.apple.iTunes:Bandcamp|https://artist.example/album
TXXX|TXXX:MusicBrainz Album Id|----:com.apple.iTunes:MusicBrainz Album Id|8d2f6a5e-0a4c-4c52-9b59-5b0f8c0b6a1e
EOF
}

source_wav="$work/source/Night Song.wav"
mkdir -p "$work/source"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=6" \
  -af "volume=-12dB" -ac 2 -c:a pcm_s24le "$source_wav"
rows > "$work/rows.txt"
"$python" - "$source_wav" "$work/rows.txt" <<'EOF'
import sys
from mutagen.wave import WAVE
from mutagen import id3
audio = WAVE(sys.argv[1])
audio.add_tags()
for line in open(sys.argv[2], encoding="utf-8"):
    frame, key, _, value = line.rstrip("\n").split("|")
    if frame == "COMM":
        _, desc, lang = key.split(":")
        audio.tags.add(id3.COMM(encoding=3, lang=lang, desc=desc, text=value))
    elif frame == "USLT":
        audio.tags.add(id3.USLT(encoding=3, lang="eng", desc="", text=value.replace(" / ", "\n")))
    elif frame == "WXXX":
        audio.tags.add(id3.WXXX(encoding=3, desc=key.split(":", 1)[1], url=value))
    elif frame == "TXXX":
        audio.tags.add(id3.TXXX(encoding=3, desc=key.split(":", 1)[1], text=value))
    else:
        audio.tags.add(getattr(id3, frame)(encoding=3, text=value))
audio.save(v2_version=4)
EOF

# Runs one build on a copy of the source; leaves its .m4a at "$work/$label.m4a".
run_build() {
  local label="$1" corvala="$2/corvala" album="$work/$1"
  mkdir -p "$album"
  cp "$source_wav" "$album/"
  printf 'n\n\n' | "$corvala" "$album/Night Song.wav" > "$work/$label.txt" || true
  cp "$album/output_unified/Tag Proof/Night Song.m4a" "$work/$label.m4a"
}

# One row a frame: what each reader found, then the counts.
read_back() {
  local label="$1" m4a="$work/$1.m4a"
  AtomicParsley "$m4a" -t | sed 's/^\xEF\xBB\xBF//' > "$work/$label.atomicparsley"
  ffprobe -v quiet -show_entries format_tags -of default=noprint_wrappers=1 "$m4a" > "$work/$label.ffprobe"
  mediainfo "$m4a" > "$work/$label.mediainfo"
  "$python" - "$m4a" "$work/rows.txt" "$work/$label" <<'EOF'
import sys
from mutagen.mp4 import MP4
m4a, rows, base = sys.argv[1:4]
items = MP4(m4a).tags or {}
readers = {name: open(f"{base}.{name}", encoding="utf-8", errors="replace").read()
           for name in ("atomicparsley", "ffprobe", "mediainfo")}
def mutagen_value(item):
    if item not in items:
        return None
    value = items[item]
    if isinstance(value, list):
        value = value[0]
    if isinstance(value, tuple):
        return f"{value[0]}/{value[1]}"
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value).replace("\n", " / ")
counts = {name: 0 for name in ("mutagen", *readers)}
total = 0
print(f"  {'frame':<6} {'item':<44} {'mutagen':>7} {'AtomicP':>7} {'ffprobe':>7} {'MediaInfo':>9}")
for line in open(rows, encoding="utf-8"):
    frame, _, item, value = line.rstrip("\n").split("|")
    total += 1
    found = {"mutagen": mutagen_value(item) == value}
    first_line = value.split(" / ")[0]
    # The other readers are asked for the value only: each names items in its own way.
    for name, text in readers.items():
        wanted = {"atomicparsley": first_line if item != "cpil" else "true",
                  "ffprobe": f"={first_line}", "mediainfo": f": {first_line}"}[name]
        if item == "trkn":
            wanted = {"atomicparsley": "3 of 12", "ffprobe": "=3/12", "mediainfo": ": 3"}[name]
        found[name] = wanted in text
    for name, ok in found.items():
        counts[name] += ok
    marks = ["yes" if found[name] else "-" for name in counts]
    print(f"  {frame:<6} {item:<44} {marks[0]:>7} {marks[1]:>7} {marks[2]:>7} {marks[3]:>9}")
print(f"  read back of {total}: " + ", ".join(f"{name} {count}" for name, count in counts.items()))
with open(f"{base}.figures", "w") as out:
    for name, count in counts.items():
        out.write(f"{name} {count}\n")
EOF
}

labels=()
if [ -n "$before" ]; then run_build before "$before"; labels+=(before); fi
run_build after "$build"; labels+=(after)
for label in "${labels[@]}"; do
  echo "######## $label"
  read_back "$label"
done
if [ -n "$before" ]; then
  echo "######## frames read back, before -> after"
  for reader in mutagen atomicparsley ffprobe mediainfo; do
    printf '  %-14s %3s -> %3s\n' "$reader" "$(awk -v r=$reader '$1 == r { print $2 }' "$work/before.figures")" \
      "$(awk -v r=$reader '$1 == r { print $2 }' "$work/after.figures")"
  done
fi
