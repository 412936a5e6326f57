#!/usr/bin/env bash
# Makes the committed test fixtures in tests/data/: signals synthesised with sox (repeatable mode, -R) and
# encoded with lame (one with shineenc, one with ffmpeg).  Re-running gives the same files for the same sox,
# lame, shineenc and ffmpeg versions.
# Needs: sox, lame, shineenc, ffmpeg (tools/deps.sh test installs them).
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/tests/data"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
S="sox -R -q"

# Signals, 44.1 kHz stereo 16-bit unless named otherwise.
# Tone mix: different partials left and right, so the stereo image is not mono.
$S -n -r 44100 -c 2 -b 16 "$tmp/tones.wav" synth 4 sine 440 sine 660 sine 3000 remix 1v0.4,2v0.3 1v0.3,3v0.2 norm -3
# Sweep 20 Hz .. 16 kHz, right channel a quarter period behind.
$S -n -r 44100 -c 2 -b 16 "$tmp/sweep.wav" synth 4 sine 20-16000 sine 20-16000 0 25 norm -3
# Pink noise, independent per channel.
$S -n -r 44100 -c 2 -b 16 "$tmp/pink.wav" synth 4 pinknoise pinknoise norm -6
# White noise, the same in both channels, at full level.
$S -n -r 44100 -c 2 -b 16 "$tmp/noise.wav" synth 2 whitenoise
# White noise at half level, independent per channel, 1 s.
$S -n -r 44100 -c 2 -b 16 "$tmp/halfnoise.wav" synth 1 whitenoise whitenoise vol 0.5
# Noise bursts with sharp onsets after silence (these make lame choose short blocks).
$S -n -r 44100 -c 2 -b 16 "$tmp/burst1.wav" synth 0.08 whitenoise whitenoise vol 0.7 pad 0.3 0.12
$S "$tmp/burst1.wav" "$tmp/bursts.wav" repeat 7
# A music-like mix of all of them for the general files and the bundled sample.
$S -m "$tmp/tones.wav" "$tmp/pink.wav" "$tmp/bursts.wav" "$tmp/mix.wav" norm -4
$S "$tmp/mix.wav" "$tmp/sweep.wav" "$tmp/mix8.wav"
# Other rates and layouts.
$S "$tmp/mix.wav" -c 1 "$tmp/mono.wav"
$S "$tmp/mix.wav" -r 48000 "$tmp/mix48.wav"
$S "$tmp/mix.wav" "$tmp/short.wav" trim 0 0.25
$S "$tmp/mix.wav" "$tmp/mix2.wav" trim 0 2
# Pink noise that stops into a short silence: a variable-bitrate file then ends in a large frame followed by
# small ones.
$S "$tmp/pink.wav" "$tmp/pink_silent_end.wav" trim 0 2.5 pad 0 0.15
# Digital silence.
$S -n -r 44100 -c 2 -b 16 "$tmp/silence.wav" trim 0 2

L="lame --quiet --noreplaygain"
# Accepted kinds.
$L -b 128 -m j "$tmp/mix.wav" "$out/cbr128_js.mp3"
$L -b 128 -m s "$tmp/tones.wav" "$out/cbr128_stereo.mp3"
$L -b 160 -m j "$tmp/sweep.wav" "$out/cbr160_js.mp3"
$L -b 160 -m s "$tmp/mix.wav" "$out/cbr160_stereo.mp3"
$L -b 192 -m j "$tmp/pink.wav" "$out/cbr192_js.mp3"
$L -b 192 -m s "$tmp/bursts.wav" "$out/cbr192_stereo.mp3"
$L -b 128 -m j -t "$tmp/mix.wav" "$out/cbr128_noinfo.mp3"
$L -b 192 -m j -t "$tmp/sweep.wav" "$out/cbr192_noinfo.mp3"
$L -b 128 -m j -p "$tmp/mix.wav" "$out/cbr128_crc.mp3"
$L -V 2 "$tmp/mix.wav" "$out/vbr_v2.mp3"
$L -V 0 "$tmp/mix.wav" "$out/vbr_v0.mp3"
$L --abr 160 "$tmp/mix.wav" "$out/abr160.mp3"
$L -V 0 -b 320 "$tmp/noise.wav" "$out/vbr_v0_b320_noise.mp3"
$L -b 128 -m j -t --nores "$tmp/mix2.wav" "$out/cbr128_nores.mp3"
$L -b 128 -m j -t -p --nores "$tmp/mix2.wav" "$out/cbr128_crc_nores.mp3"
$L -V 0 -b 320 -F --nores "$tmp/silence.wav" "$out/vbr_b320_silence_nores.mp3"
$L -V 2 "$tmp/pink_silent_end.wav" "$out/vbr_v2_silent_end.mp3"
$L -V 2 "$tmp/halfnoise.wav" "$out/vbr_v2_halfnoise.mp3"
$L -b 160 -m j --add-id3v2 --tt "Fixture tone" --ta "kvconvert tests" --tl "Fixtures" --ty 2026 \
   "$tmp/tones.wav" "$out/tagged_id3v1_id3v2.mp3"
$L -b 128 -m j "$tmp/mix8.wav" "$out/sample.mp3"
# Another encoder: shineenc writes the last frame of 2 s of `tones` three bytes short of its length.
$S "$tmp/tones.wav" "$tmp/tones2.wav" trim 0 2
shineenc -q -b 128 "$tmp/tones2.wav" "$out/shine128_short_end.mp3" >/dev/null
# Another encoder as most people use it: ffmpeg without a bitrate option (128 kbit/s joint stereo, an ID3v2.4
# tag, and an "Info" tag frame at 64 kbit/s, the smallest bitrate whose frame holds it).
ffmpeg -nostdin -hide_banner -loglevel error -i "$tmp/mix2.wav" "$out/ffmpeg128_plain.mp3"
# Refused kinds.
$L -b 128 -m m "$tmp/mono.wav" "$out/refused_mono.mp3"
$L -b 128 -m j "$tmp/mix48.wav" "$out/refused_48k.mp3"
$L -b 96 -m j --resample 44.1 "$tmp/mix.wav" "$out/refused_cbr96.mp3"
$L -b 224 -m j "$tmp/mix.wav" "$out/refused_cbr224.mp3"
$L -b 320 -m j "$tmp/mix.wav" "$out/refused_cbr320.mp3"
$L -b 128 -m j "$tmp/short.wav" "$out/refused_short.mp3"
# MPEG-2 and MPEG-2.5 for the decoder.
$L -b 64 --resample 22.05 "$tmp/mix.wav" "$out/mpeg2_22050.mp3"
$L -b 64 --resample 24 "$tmp/pink.wav" "$out/mpeg2_24000.mp3"
$L -b 48 --resample 16 "$tmp/bursts.wav" "$out/mpeg2_16000.mp3"
$L -b 32 --resample 11.025 "$tmp/mix.wav" "$out/mpeg25_11025.mp3"
$L -b 32 --resample 12 "$tmp/sweep.wav" "$out/mpeg25_12000.mp3"
$L -b 24 --resample 8 "$tmp/tones.wav" "$out/mpeg25_8000.mp3"
ls -l "$out"/*.mp3 | awk '{s+=$5} END {print NR " files, " s " bytes"}'
