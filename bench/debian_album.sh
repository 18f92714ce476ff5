# The Debian-music album of the proofs: fifteen pieces of Debian's free music (singularity-music,
# hyperrogue-music; CC BY-SA) decoded into mixed formats and tagged. Sourced by the proof scripts;
# needs $make_album (corvala_make_album) set.
#
# Tracks 09 to 15 are made as masters arrive from mastering, each with something a careless pass
# spoils: a quiet master with long fades; DC on one channel, once with its silences on the offset
# (10) and once with the offset added before the silences, which are exact zeros (11); a fade-in
# from exact zero into music that drifts slowly (12); an exponential fade-out to -72 dB that a
# threshold would cut short (13); and mu-law and A-law, which libsndfile reads but FFmpeg's
# meter does not settle on (14, 15). Their silences are added after the other filters so that
# they stay digital silence. The mu-law track is not made from hr3-laboratory.ogg: FFmpeg's file
# of it declared 112 frames more in its fact chunk than its data held, a fault of its own.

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
11 DC Music.wav|/usr/share/hyperrogue/music/hr3-jungle.ogg|20|-af aeval=val(0)+0.01|val(1):c=same,adelay=1s:all=1,apad=pad_dur=2 -c:a pcm_s16le -ar 44100
12 Drift Fade-in.wav|/usr/share/hyperrogue/music/hr3-mirror.ogg|20|-af aeval=val(ch)+0.05*sin(2*PI*0.05*t):c=same,afade=t=in:d=4 -c:a pcm_s24le -ar 48000
13 Long Fade.wav|/usr/share/hyperrogue/music/hr3-icyland.ogg|20|-af aeval=val(ch)*if(gt(t\,14)\,pow(10\,-72*(t-14)/6/20)\,1):c=same,adelay=500ms:all=1,apad=pad_dur=1 -c:a pcm_s24le -ar 48000
14 Mu-law.wav|/usr/share/hyperrogue/music/hr3-rlyeh.ogg|20|-c:a pcm_mulaw -ar 44100
15 A-law.wav|/usr/share/hyperrogue/music/hr3-motion.ogg|20|-c:a pcm_alaw -ar 44100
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

