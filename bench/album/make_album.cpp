// Generates albums to run Corvala on: music-like tracks (chords with harmonics, a beat, a little
// noise) in several formats, with silence around them and ID3v2 tags including a cover picture.
//
//   corvala_make_album <folder>            the demo album: three short tracks
//   corvala_make_album <folder> --mixed    six tracks: 16/24/32f bits, 44.1/48/96 kHz, mono and
//                                          stereo, one much quieter, one with a high crest factor
//   corvala_make_album <folder> --long M   one M-minute 96 kHz 24-bit stereo track (memory runs)
//   corvala_make_album <wav> --tag TITLE N/TOTAL
//                                          tags a WAV file made elsewhere (real music) like the
//                                          tracks of the mixed album: cover, ISRC, user frames
//   corvala_make_album <wav> --sound-span  prints the frames, the rate, and the first and last
//                                          frame above -50 dBFS (the trimmer's threshold)
//   corvala_make_album <folder> --reference  the benchmark's album: eight 90 s tracks, 44.1/16,
//                                          48/24, 96/24, 96/float, 44.1/24 mono, 88.2/24, 48/float
//   corvala_make_album <folder> --hires    four 96 kHz 24-bit stereo tracks of about 5 minutes
#include "album_tags.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Track {
  std::string file_name;
  std::string title;
  int sample_rate_hz;
  int channels;
  int subtype;
  double seconds;     // of sound, between the silences
  double level;       // peak-ish amplitude of the music
  bool percussive;    // sparse, sharp hits: high crest factor
  double root_hz;
};

// Streams one track to disk block by block, so long tracks need no memory. The file goes through
// the program's own writer, which takes UTF-8 names on every system.
bool write_track(const std::filesystem::path& path, const Track& track, unsigned seed) try {
  corvala::SoundWriter file(corvala::utf8_of(path), SF_FORMAT_WAV | track.subtype,
                            track.sample_rate_hz, track.channels);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double sr = track.sample_rate_hz;
  const double head_s = 1.0, tail_s = 2.0;
  const auto total = static_cast<long long>((head_s + track.seconds + tail_s) * sr);
  const double chord[3] = {1.0, 1.25, 1.5};  // a major triad over the root
  std::vector<float> block;
  const long long block_frames = 65536;
  for (long long start = 0; start < total; start += block_frames) {
    const long long frames = std::min(block_frames, total - start);
    block.assign(static_cast<std::size_t>(frames * track.channels), 0.0f);
    for (long long i = 0; i < frames; ++i) {
      const double t = static_cast<double>(start + i) / sr - head_s;
      if (t < 0.0 || t >= track.seconds) continue;
      const double bar = std::floor(t / 2.0);
      const double root = track.root_hz * (static_cast<long long>(bar) % 2 == 0 ? 1.0 : 4.0 / 3.0);
      double value = 0.0;
      if (!track.percussive) {
        for (double ratio : chord)
          for (int harmonic = 1; harmonic <= 4; ++harmonic)
            value += std::sin(2.0 * std::numbers::pi * root * ratio * harmonic * t) / (harmonic * 3.0);
      }
      const double beat_phase = std::fmod(t, 0.5);
      const double hit = std::exp(-beat_phase * (track.percussive ? 60.0 : 25.0));
      value += hit * (track.percussive ? 2.5 : 0.6) * std::sin(2.0 * std::numbers::pi * 60.0 * beat_phase);
      value += 0.02 * noise(random);
      const double fade = std::min({1.0, t / 0.05, (track.seconds - t) / 0.3});
      const double sample = track.level * 0.35 * value * fade;
      for (int c = 0; c < track.channels; ++c)
        block[static_cast<std::size_t>(i * track.channels + c)] =
            static_cast<float>(sample * (c == 0 ? 1.0 : 0.85));
    }
    file.write(block.data(), frames);
  }
  file.close();
  return true;
} catch (const std::runtime_error& error) {
  std::fprintf(stderr, "cannot write %s: %s\n", corvala::utf8_of(path).c_str(), error.what());
  return false;
}

// The frames a track-level tag carries besides the basic ones: what a label's delivery holds.
AlbumTag release_tag(const std::string& title, const std::string& album, const std::string& track,
                     const std::string& cover) {
  const int number = std::atoi(track.c_str());
  char code[32];
  std::snprintf(code, sizeof code, "XXC0R26%05d", number);
  return AlbumTag{title,
                  album,
                  "Corvala Ensemble",
                  track,
                  cover,
                  code,
                  {{"LICENSE", "CC BY-SA 3.0"},
                   {"CATALOGNUMBER", "CRV-2026-01"},
                   {"BARCODE", "4006381333931"},
                   {"MusicBrainz Album Id", "0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1"}}};
}

int print_sound_span(const std::string& path) try {
  corvala::SoundReader reader(path);
  const int channels = reader.info().channels;
  const double threshold = std::pow(10.0, -50.0 / 20.0);
  std::vector<float> block;
  long long position = 0, first = -1, last = -1;
  for (std::int64_t got; (got = reader.read(block)) > 0; position += got)
    for (std::int64_t i = 0; i < got * channels; ++i)
      if (std::fabs(block[static_cast<std::size_t>(i)]) > threshold) {
        if (first < 0) first = position + i / channels;
        last = position + i / channels;
      }
  std::printf("%lld %d %lld %lld\n", static_cast<long long>(reader.info().frames),
              reader.info().sample_rate_hz, first, last);
  return 0;
} catch (const std::runtime_error& error) {
  std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.what());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 arguments on every system: Windows gives argv in its ANSI code page.
  const std::vector<std::string> args = corvala::command_line_arguments(argc, argv);
  if (args.size() > 1 && args[1] == "--sound-span") return print_sound_span(args[0]);
  if (args.size() > 3 && args[1] == "--tag")
    return write_album_tag(corvala::path_from_utf8(args[0]),
                           release_tag(args[2], "Debian Free Music", args[3], make_cover_png(96, 96)))
               ? 0
               : 1;
  if (args.empty()) {
    std::fprintf(stderr, "usage: corvala_make_album <folder> [--mixed | --reference | --hires | --long MINUTES]\n");
    return 2;
  }
  const std::filesystem::path folder = corvala::path_from_utf8(args[0]);
  const std::string mode = args.size() > 1 ? args[1] : "";
  std::filesystem::create_directories(folder);

  std::vector<Track> tracks;
  std::string album = "Night Songs";
  if (mode == "--long") {
    const double minutes = args.size() > 2 ? std::atof(args[2].c_str()) : 60.0;
    tracks.push_back({"long take.wav", "Long Take", 96000, 2, SF_FORMAT_PCM_24, minutes * 60.0, 0.8, false, 110.0});
  } else if (mode == "--mixed") {
    album = "Mixed Formats";
    tracks = {
        {"01 Opening.wav", "Opening", 44100, 2, SF_FORMAT_PCM_16, 12.0, 0.9, false, 220.0},
        {"02 夜の歌.wav", "夜の歌", 96000, 2, SF_FORMAT_PCM_24, 10.0, 0.7, false, 196.0},
        {"03 Café (Live).wav", "Café Crème – Live", 48000, 2, SF_FORMAT_FLOAT, 10.0, 0.8, false, 246.9},
        {"04 Whisper.wav", "Whisper", 48000, 1, SF_FORMAT_PCM_24, 10.0, 0.08, false, 261.6},
        {"05 Drums.wav", "Drums", 44100, 2, SF_FORMAT_PCM_16, 10.0, 0.9, true, 110.0},
        {"06 Mono Tape.wav", "Mono Tape", 96000, 1, SF_FORMAT_PCM_16, 8.0, 0.5, false, 174.6},
    };
  } else if (mode == "--reference") {
    // 87 s of sound between the 1 s head and 2 s tail silences: 90 s files.
    album = "Reference Album";
    tracks = {
        {"01 Overture.wav", "Overture", 44100, 2, SF_FORMAT_PCM_16, 87.0, 0.9, false, 220.0},
        {"02 Nocturne.wav", "Nocturne", 48000, 2, SF_FORMAT_PCM_24, 87.0, 0.6, false, 196.0},
        {"03 夜の歌.wav", "夜の歌", 96000, 2, SF_FORMAT_PCM_24, 87.0, 0.7, false, 174.6},
        {"04 Café (Live).wav", "Café Crème – Live", 96000, 2, SF_FORMAT_FLOAT, 87.0, 0.8, false, 246.9},
        {"05 Whisper.wav", "Whisper", 44100, 1, SF_FORMAT_PCM_24, 87.0, 0.1, false, 261.6},
        {"06 Drums.wav", "Drums", 88200, 2, SF_FORMAT_PCM_24, 87.0, 0.9, true, 110.0},
        {"07 Finale.wav", "Finale", 48000, 2, SF_FORMAT_FLOAT, 87.0, 0.95, false, 146.8},
        {"08 Encore.wav", "Encore", 44100, 2, SF_FORMAT_PCM_16, 87.0, 0.5, false, 293.7},
    };
  } else if (mode == "--hires") {
    album = "Hi-Res Sessions";
    tracks = {
        {"01 First Light.wav", "First Light", 96000, 2, SF_FORMAT_PCM_24, 285.0, 0.8, false, 220.0},
        {"02 Tide.wav", "Tide", 96000, 2, SF_FORMAT_PCM_24, 300.0, 0.5, false, 196.0},
        {"03 Pulse.wav", "Pulse", 96000, 2, SF_FORMAT_PCM_24, 270.0, 0.9, true, 110.0},
        {"04 Dusk.wav", "Dusk", 96000, 2, SF_FORMAT_PCM_24, 310.0, 0.7, false, 174.6},
    };
  } else {
    tracks = {
        {"01 Dawn.wav", "Dawn", 44100, 2, SF_FORMAT_PCM_16, 8.0, 0.9, false, 220.0},
        {"02 夜の歌.wav", "夜の歌", 96000, 2, SF_FORMAT_PCM_24, 8.0, 0.5, false, 196.0},
        {"03 Café Crème.wav", "Café Crème", 48000, 2, SF_FORMAT_FLOAT, 8.0, 0.7, true, 246.9},
    };
  }

  const std::string cover = make_cover_png(96, 96);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::filesystem::path path = folder / corvala::path_from_utf8(tracks[i].file_name);
    if (!write_track(path, tracks[i], static_cast<unsigned>(i + 1))) return 1;
    const std::string number = std::to_string(i + 1) + "/" + std::to_string(tracks.size());
    AlbumTag tag = release_tag(tracks[i].title, album, number, cover);
    if (mode != "--mixed") {  // the demo album keeps its plain tags
      tag.isrc.clear();
      tag.user_texts.clear();
    }
    if (!write_album_tag(path, tag)) {
      std::fprintf(stderr, "cannot tag %s\n", corvala::utf8_of(path).c_str());
      return 1;
    }
    std::printf("%s\n", corvala::utf8_of(path).c_str());
  }
  return 0;
}
