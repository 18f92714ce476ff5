# The Debian-music album of the proofs: ten pieces of Debian's free music (singularity-music,
# hyperrogue-music; CC BY-SA) decoded into mixed formats and tagged. Sourced by the proof scripts;
# needs $make_album (corvala_make_album) set.

# name | source | seconds (empty: whole piece) | ffmpeg output options (filters included)
debian_tracks() {
  cat <<'EOF'
01 Crossroads.wav|/usr/share/hyperrogue/music/hr3-crossroads.ogg||-c:a pcm_s16le -ar 44100
02 洞窟の歌.wav|/usr/share/hyperrogue/music/hr3-caves.ogg||-c:a pcm_s24le -ar 48000
03 Palace.wav|/usr/share/hyperrogue/music/hr-savino-palace.ogg||-c:a pcm_s24le -ar 96000
04 Hunting.wav|/usr/share/hyperrogue/music/hr-domina-hunting.ogg||-c:a pcm_f32le -ar 48000
05 Desert (mono).wav|/usr/share/hyperrogue/music/hr3-desert.ogg||-c:a pcm_s16le -ar 44100 -ac 1
06 Awakening (excerpt).wav|/usr/share/games/singularity/music/Awakening.ogg|45|-c:a pcm_s24le -ar 44100
07 Enemy Unknown (excerpt).wav|/usr/share/games/singularity/music/Enemy Unknown.ogg|45|-c:a pcm_s16le -ar 48000
08 Jungle.wav|/usr/share/hyperrogue/music/hr3-jungle.ogg||-c:a pcm_f32le -ar 96000
09 Quiet Fade.wav|/usr/share/hyperrogue/music/hr3-caves.ogg|20|-af volume=-35dB,afade=t=in:d=4,afade=t=out:st=14:d=6,adelay=1s:all=1,apad=pad_dur=2 -c:a pcm_s24le -ar 44100
10 DC Left.wav|/usr/share/hyperrogue/music/hr3-desert.ogg|30|-af adelay=1s:all=1,apad=pad_dur=2,aeval=val(0)+0.01|val(1):c=same -c:a pcm_s24le -ar 48000
EOF
}

make_debian_album() {
  local folder="$1" count n=0
  mkdir -p "$folder"
  count=$(debian_tracks | wc -l)
  while IFS='|' read -r name source seconds options; do
    n=$((n + 1))
    [ -r "$source" ] || { echo "missing $source: apt-get install singularity-music hyperrogue-music" >&2; exit 1; }
    # shellcheck disable=SC2086
    ffmpeg -nostdin -v error -y ${seconds:+-t $seconds} -i "$source" -map_metadata -1 $options "$folder/$name"
    "$make_album" "$folder/$name" --tag "${name%.wav}" "$n/$count"
  done < <(debian_tracks)
}

