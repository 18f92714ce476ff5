#!/usr/bin/env bash
# Runs Corvala on a reference album and checks what it delivered with independent readers:
# loudgain (libebur128) for loudness and true peak, ffprobe for formats and tags, AtomicParsley for
# the .m4a items. Prints figures.
#
#   bench/album_proof.sh [build folder] [--debian-music] [--before other build folder]
#
# The album is the generated mixed album (corvala_make_album --mixed), or with --debian-music
# fifteen pieces of Debian's free music (singularity-music, hyperrogue-music; CC BY-SA), decoded
# here into mixed formats (bench/debian_album.sh): 44.1/16, 48/24, 96/24, 32-bit float, mono,
# mu-law, A-law, a Japanese title, tagged with ID3 frames including TXXX and TSRC and a cover. Some
# are cut out of longer pieces, so their music runs to the last sample; others are made as
# mastering leaves them: a quiet master (-35 dB) with long fades between 1 s and 2 s of digital
# silence, a track whose left channel sits on a DC offset of +0.01, its silent head and tail
# included, one whose left channel carries +0.01 in its music only, between exact zeros, a fade-in
# from zero into a slow drift, and an exponential fade-out to -72 dB between exact zeros. Nothing
# decoded is kept. With --before, the same album goes through a second build (main as it is, say)
# and a table compares the two. A build that fails the album still gets its column: what it did
# not deliver shows as "-" or empty.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build before="" source_kind=mixed
while [ $# -gt 0 ]; do
  case "$1" in
    --debian-music) source_kind=debian ;;
    --before) before="$2"; shift ;;
    *) build="$1" ;;
  esac
  shift
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make_album="$build/corvala_make_album"

# shellcheck source=bench/debian_album.sh
. bench/debian_album.sh

source_album="$work/source"
if [ "$source_kind" = debian ]; then make_debian_album "$source_album"; else
  "$make_album" "$source_album" --mixed >/dev/null; fi

# Figures of one run, into "$work/$label.figures" as "key value" lines, details to the console.
run_build() {
  local label="$1" corvala="$2/corvala" album="$work/$1/album"
  mkdir -p "$work/$label"
  cp -r "$source_album" "$album"
  (cd "$album" && sha256sum ./*.wav) > "$work/$label/before.sha"
  local status=0
  printf 'y\n\n' | "$corvala" "$album" > "$work/$label/run.txt" || status=$?
  (cd "$album" && sha256sum ./*.wav) > "$work/$label/after.sha"
  local out="$album/output_unified" figures="$work/$label.figures"
  : > "$figures"

  echo "######## $label: $corvala"
  echo "== Corvala's report"
  grep -E "Unified Target LUFS|Target LUFS:|TP excess|Converged|off target|Max True Peak|Within limit|Exceeds limit|deviation after|Range after|Error:|WARNING" "$work/$label/run.txt" || true
  # A crash prints nothing of its own into the report; the status tells it from a refusal.
  echo "  exit status $status"

  # A run that stopped early leaves no unified files, and its column must still be printed.
  local inputs=0 delivered=0 input
  for input in "$album"/*.wav; do
    inputs=$((inputs + 1))
    [ -f "$out/$(basename "$input" .wav)_unified.wav" ] && delivered=$((delivered + 1))
  done
  echo "== delivered: $delivered of $inputs tracks"
  for input in "$album"/*.wav; do
    [ -f "$out/$(basename "$input" .wav)_unified.wav" ] || echo "  not delivered: $(basename "$input")"
  done
  echo "tracks_delivered $delivered/$inputs" >> "$figures"
  # One track the program cannot take must not cost the album (a mu-law file once did).
  echo "not_completed $(grep -c -F "Processing was not completed." "$work/$label/run.txt" || true)" >> "$figures"
  grep -F "Processing was not completed." "$work/$label/run.txt" | sed 's/^/  /' || true

  echo "== unified files by loudgain (libebur128): LUFS, true peak dBTP"
  [ "$delivered" -gt 0 ] && loudgain -q -k -O "$out"/*_unified.wav 2>/dev/null | awk -F'\t' -v figures="$figures" '
    NR > 1 && $1 !~ /^Album/ {
      n = split($1, parts, "/"); lufs = $2 + 0; tp = 20 * log($4) / log(10)
      printf "  %-40s %7.2f LUFS  %7.3f dBTP\n", parts[n], lufs, tp
      if (count++ == 0 || lufs < low) low = lufs; if (count == 1 || lufs > high) high = lufs
      if (count == 1 || tp > peak) peak = tp
    }
    END { printf "  spread %.2f LU, highest true peak %.3f dBTP\n", high - low, peak
          printf "spread_lu %.2f\nunified_peak_dbtp %.3f\n", high - low, peak >> figures }'

  echo "== CD copies by loudgain: highest true peak"
  if ls "$out"/output_cd44/*.wav >/dev/null 2>&1; then
    loudgain -q -O "$out"/output_cd44/*.wav 2>/dev/null | awk -F'\t' -v figures="$figures" '
      NR > 1 && $1 !~ /^Album/ { tp = 20 * log($4) / log(10); if (n++ == 0 || tp > peak) peak = tp }
      END { printf "  %d copies, highest true peak %.3f dBTP\n", n, peak
            printf "cd_peak_dbtp %.3f\n", peak >> figures }'
    # A disc holds no mono track: the mono input's copy must play on both sides.
    local copy channels stereo=0 copies=0
    for copy in "$out"/output_cd44/*.wav; do
      channels=$(soxi -c "$copy" 2>/dev/null || echo "?")
      copies=$((copies + 1))
      if [ "$channels" = 2 ]; then stereo=$((stereo + 1)); else
        echo "  $channels channel(s): $(basename "$copy")"; fi
    done
    echo "  $stereo of $copies copies in two channels (soxi)"
    echo "cd_stereo $stereo/$copies" >> "$figures"
  fi

  echo "== end of every trimmed file against its sound (sound: last sample above -50 dBFS)"
  printf '  %-36s %9s %9s %9s %10s\n' file length "sound to" "kept to" "after it"
  local worst=1e9
  for input in "$album"/*.wav; do
    local name stem head span unified_frames frames rate last after
    name="$(basename "$input")"; stem="${name%.wav}"
    # The head removed is a whole number of 50 ms hops, so its two printed decimals are exact.
    head=$(grep -A3 -F "] $name" "$work/$label/run.txt" | sed -n 's/.*Removed: Head \([0-9.]*\)s.*/\1/p' | head -1 || true)
    span=$("$make_album" "$input" --sound-span)
    unified_frames=$("$make_album" "$out/${stem}_unified.wav" --sound-span 2>/dev/null | cut -d' ' -f1 || true)
    [ -n "$head" ] && [ -n "$unified_frames" ] || { printf '  %-36s (not delivered)\n' "$name"; continue; }
    read -r frames rate _ last <<<"$span"
    # Seconds kept after the last sound sample; negative when the sound itself was cut.
    after=$(awk -v r="$rate" -v l="$last" -v h="$head" -v u="$unified_frames" \
      'BEGIN { printf "%.4f", h + u / r - (l + 1) / r }')
    awk -v n="$name" -v f="$frames" -v r="$rate" -v l="$last" -v h="$head" -v u="$unified_frames" \
      -v a="$after" 'BEGIN { printf "  %-36s %8.3fs %8.3fs %8.3fs %+9.3fs\n", n, f / r, (l + 1) / r, h + u / r, a }'
    # Silence on a DC offset reads as sound to this absolute -50 dBFS rule; that track is judged
    # by the removed-peak figure below instead. The DC music track's silences are exact zeros, so
    # the rule holds for it.
    [[ "$name" == *"DC Left"* ]] && continue
    worst=$(awk -v w="$worst" -v a="$after" 'BEGIN { print (a < w ? a : w) }')
  done
  # With nothing delivered there is nothing to judge, which is not a clean 0.
  if [ "$worst" != 1e9 ]; then
    echo "sound_cut_ms $(awk -v w="$worst" 'BEGIN { printf "%.0f", w < 0 ? -w * 1000 : 0 }')" >> "$figures"
  fi

  if [ "$source_kind" = debian ]; then
    echo "== the quiet master's fades and the DC track (head and tail removed, DC by sox)"
    local removed quiet_head quiet_tail dc_head dc_tail
    removed() { grep -A3 -F "] $1" "$work/$label/run.txt" | sed -n "s/.*Removed: Head \([0-9.]*\)s + Tail \([0-9.]*\)s.*/\1 \2/p" | head -1; }
    read -r quiet_head quiet_tail <<<"$(removed "09 Quiet Fade.wav")"
    read -r dc_head dc_tail <<<"$(removed "10 DC Left.wav")"
    # The quiet master has 1 s of silence before its fade-in and 2 s after its fade-out.
    echo "  quiet master: removed head ${quiet_head}s, tail ${quiet_tail}s (silence: 1 s and 2 s)"
    [ -n "$quiet_head" ] && echo "fade_cut_s $(awk -v h="$quiet_head" -v t="$quiet_tail" \
      'BEGIN { c = (h > 1 ? h - 1 : 0) + (t > 2 ? t - 2 : 0); printf "%.2f", c }')" >> "$figures"
    # What was removed, at the level the track is delivered: the sample peak of the removed head
    # and tail of the input (sox) plus the gain of the report's row. The DC track is left out: its
    # removed silence sits on its offset, which the gain stage takes away. The DC music track
    # stays in: its removed silence is exact zeros, so anything louder was music.
    local gain head tail peak track_loudest loudest=-200 judged=0
    for input in "$album"/*.wav; do
      name="$(basename "$input")"
      [[ "$name" == *"DC Left"* ]] && continue
      read -r head tail <<<"$(removed "$name")"
      gain=$(awk -v n="$name" 'index($0, n) == 1 && /->/ { rest = substr($0, length(n) + 1); split(rest, f, " "); g = f[1] } END { print g }' "$work/$label/run.txt")
      [ -n "$head" ] && [ -n "$gain" ] || continue
      judged=$((judged + 1)) track_loudest=-inf
      for segment in "trim 0 $head" "trim -$tail"; do
        awk -v s="$head$tail" 'BEGIN { exit !(s + 0 > 0) }' || continue
        # shellcheck disable=SC2086
        peak=$(sox "$input" -n $segment stats 2>&1 | awk '$1 == "Pk" && $2 == "lev" { print $4 }')
        [[ "$peak" =~ ^-?[0-9.]+$ ]] || continue
        loudest=$(awk -v l="$loudest" -v p="$peak" -v g="$gain" 'BEGIN { v = p + g; print (v > l ? v : l) }')
        track_loudest=$(awk -v l="$track_loudest" -v p="$peak" -v g="$gain" \
          'BEGIN { v = p + g; print (l == "-inf" || v > l ? sprintf("%.1f", v) : l) }')
      done
      # Only what cost sound is worth a line; -inf is a cut in digital silence or none at all.
      [ "$track_loudest" = -inf ] || printf '  %-36s removed head %ss, tail %ss, loudest %s dBFS as delivered\n' \
        "$name" "$head" "$tail" "$track_loudest"
      # The long fade's tail falls from -72 dB under the music into exact zeros: whatever is
      # removed from it beyond those zeros is the fade cut short.
      [[ "$name" == "13 Long Fade.wav" ]] && echo "long_fade_removed_dbfs $track_loudest" >> "$figures"
    done
    echo "  loudest sample removed from any track, as delivered: $loudest dBFS"
    # -200 stands for nothing but exact zeros removed; with no track judged there is no figure.
    [ "$judged" -gt 0 ] && echo "removed_peak_dbfs $(awk -v l="$loudest" \
      'BEGIN { if (l + 0 <= -200) print "-inf"; else printf "%.1f", l }')" >> "$figures"
    echo "  DC track: removed head ${dc_head}s, tail ${dc_tail}s (silence on +0.01: 1 s and 2 s)"
    [ -n "$dc_head" ] && echo "dc_silence_trimmed_s $(awk -v h="$dc_head" -v t="$dc_tail" 'BEGIN { printf "%.2f", h + t }')" >> "$figures"
    # Its offset sits in the music only, so its silences are digital silence and must be trimmed
    # as such (1 s and 2 s, less the 0.2 s and 1.0 s kept).
    local music_head music_tail
    read -r music_head music_tail <<<"$(removed "11 DC Music.wav")"
    echo "  DC music track: removed head ${music_head}s, tail ${music_tail}s (exact zeros: 1 s and 2 s)"
    [ -n "$music_head" ] && echo "dc_music_trimmed_s $(awk -v h="$music_head" -v t="$music_tail" 'BEGIN { printf "%.2f", h + t }')" >> "$figures"

    echo "== edges of the masters that start or end in exact zeros: peak of the unified file's first and last 16 samples (sox)"
    # Removing an offset that the silences do not carry (a whole-file mean) turns those zeros into
    # a plateau and a step; -inf is exact zeros. 12 ends in music, so only its head counts. 10 is
    # shown but not counted: its silences sit on its offset, so its master has no zeros to keep.
    local edge_track edges unified first last edge_worst=""
    for edge_track in "09 Quiet Fade|head tail" "11 DC Music|head tail" "12 Drift Fade-in|head" \
      "13 Long Fade|head tail" "10 DC Left|"; do
      IFS='|' read -r stem edges <<<"$edge_track"
      unified="$out/${stem}_unified.wav"
      [ -f "$unified" ] || { printf '  %-36s (not delivered)\n' "$stem"; continue; }
      first=$(sox "$unified" -n trim 0 16s stats 2>&1 | awk '$1 == "Pk" && $2 == "lev" { print $4 }')
      last=$(sox "$unified" -n trim -16s stats 2>&1 | awk '$1 == "Pk" && $2 == "lev" { print $4 }')
      printf '  %-36s first 16: %8s dBFS  last 16: %8s dBFS%s\n' "$stem" "$first" "$last" \
        "$([ -n "$edges" ] || echo "  (not counted)")"
      [[ "$edges" == *head* ]] && edge_worst="$edge_worst $first"
      [[ "$edges" == *tail* ]] && edge_worst="$edge_worst $last"
    done
    # sox prints -inf for exact zeros; anything unreadable counts as missing, not as silent.
    [ -n "$edge_worst" ] && echo "edge_peak_dbfs $(awk -v l="$edge_worst" 'BEGIN {
      n = split(l, v, " "); worst = ""
      for (i = 1; i <= n; i++) {
        if (v[i] == "-inf") { if (worst == "") worst = "-inf"; continue }
        if (v[i] !~ /^-?[0-9.]+$/) continue
        if (worst == "" || worst == "-inf" || v[i] + 0 > worst + 0) worst = v[i]
      }
      print (worst == "" ? "-" : worst) }')" >> "$figures"
    if [ -f "$out/10 DC Left_unified.wav" ]; then
      local offsets
      offsets=$(sox "$out/10 DC Left_unified.wav" -n stats 2>&1 | awk '$1 == "DC" && $2 == "offset" { print $4, $5 }')
      echo "  DC of the unified file, left and right: $offsets"
      echo "dc_right_after $(awk -v o="$offsets" 'BEGIN { split(o, v, " "); printf "%.5f", v[2] }')" >> "$figures"
    fi
  fi

  echo "== .m4a items read back (AtomicParsley) of one file, and freeform items of each"
  local first_m4a
  first_m4a=$(ls "$out"/*/*.m4a 2>/dev/null | head -1 || true)
  if [ -n "$first_m4a" ]; then
    AtomicParsley "$first_m4a" -t | sed 's/^/  /'
    local total=0 m4a count
    for m4a in "$out"/*/*.m4a; do
      count=$(AtomicParsley "$m4a" -t | sed 's/^\xEF\xBB\xBF//' | grep -c '^Atom "----"' || true)
      total=$((total + count))
    done
    echo "freeform_items $total" >> "$figures"
  fi

  echo "== inputs byte-identical afterwards"
  if diff -q "$work/$label/before.sha" "$work/$label/after.sha" >/dev/null; then echo "  yes"; else echo "  NO"; fi
  echo
}

labels=()
if [ -n "$before" ]; then run_build before "$before"; labels+=(before); fi
run_build after "$build"; labels+=(after)

echo "######## summary"
printf '%-44s' "figure"; for label in "${labels[@]}"; do printf '%12s' "$label"; done; echo
for key in tracks_delivered not_completed spread_lu unified_peak_dbtp cd_peak_dbtp cd_stereo sound_cut_ms \
  fade_cut_s removed_peak_dbfs long_fade_removed_dbfs dc_silence_trimmed_s dc_music_trimmed_s dc_right_after \
  edge_peak_dbfs freeform_items; do
  case $key in
    tracks_delivered) text="tracks delivered (unified files / inputs)" ;;
    not_completed) text="\"Processing was not completed.\" (0/1)" ;;
    cd_stereo) text="CD copies in two channels / all copies" ;;
    long_fade_removed_dbfs) text="loudest removed from the long fade (dBFS)" ;;
    dc_music_trimmed_s) text="silence trimmed from the DC music track (s)" ;;
    edge_peak_dbfs) text="first/last 16 samples at zero edges (dBFS)" ;;
    spread_lu) text="loudgain spread of the unified files (LU)" ;;
    unified_peak_dbtp) text="highest true peak, unified files (dBTP)" ;;
    cd_peak_dbtp) text="highest true peak, CD copies (dBTP)" ;;
    sound_cut_ms) text="sound cut at the end, worst file (ms)" ;;
    fade_cut_s) text="removed beyond the quiet master's silence (s)" ;;
    removed_peak_dbfs) text="loudest sample removed, as delivered (dBFS)" ;;
    dc_silence_trimmed_s) text="silence trimmed from the DC track (s)" ;;
    dc_right_after) text="DC of the clean right channel after" ;;
    freeform_items) text="freeform items in the .m4a files" ;;
  esac
  printf '%-44s' "$text"
  for label in "${labels[@]}"; do
    value=$(awk -v k="$key" '$1 == k { print $2 }' "$work/$label.figures")
    printf '%12s' "${value:--}"
  done
  echo
done
