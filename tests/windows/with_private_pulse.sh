#!/usr/bin/env bash
# Runs one command (a Windows test under wine64) against a private PulseAudio, which Wine's audio
# driver reaches through PULSE_SERVER: a null sink "spk" as the default output and a virtual
# microphone "vmic" fed through the null sink "micfeed", which plays a spoken espeak-ng phrase over
# and over. The test finds the phrase (48 kHz mono, 16-bit) at FENLO_TEST_SPEECH_WAV (a Windows
# path) and FENLO_TEST_SPEECH_REPEATS copies of it back to back on the microphone. Everything is
# started and stopped by pid in a private folder; listing the tests needs none of it.
set -u
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
D="$(mktemp -d /tmp/fenlo-wpulse-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$D"
}
trap cleanup EXIT
mkdir -p "$D/run" "$D/home"
cat >"$D/test.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=spk rate=48000 channels=2 sink_properties=device.description=TestSpeakers
load-module module-null-sink sink_name=micfeed rate=48000 channels=1
load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 source_properties=device.description=TestMic
set-default-sink spk
set-default-source vmic
PA
export XDG_RUNTIME_DIR="$D/run" HOME="$D/home"
timeout 600 pulseaudio -n -F "$D/test.pa" --daemonize=no --exit-idle-time=-1 --log-target="file:$D/pulse.log" &
pids+=($!)
for _ in $(seq 500); do [[ -S "$D/run/pulse/native" ]] && break; sleep 0.01; done
if [[ ! -S "$D/run/pulse/native" ]]; then
  echo "with_private_pulse: PulseAudio did not start" >&2
  exit 1
fi
export PULSE_SERVER="unix:$D/run/pulse/native"
# An idle null sink renders in 2 s blocks: a steady stream of silence keeps both running.
for sink in spk micfeed; do
  timeout 600 pacat --playback --latency-msec=10 -d "$sink" /dev/zero &
  pids+=($!)
done
REPEATS=40
timeout 60 espeak-ng -w "$D/spoken.wav" "Fenlo listens to the microphone through the audio session" &&
  timeout 60 sox "$D/spoken.wav" -r 48000 -c 1 -b 16 "$D/speech.wav" &&
  timeout 60 sox "$D/speech.wav" "$D/speech-loop.wav" repeat $((REPEATS - 1)) || {
  echo "with_private_pulse: could not make the speech (espeak-ng, sox)" >&2
  exit 1
}
timeout 600 paplay --device=micfeed "$D/speech-loop.wav" &
pids+=($!)
sleep 2.3
export FENLO_TEST_SPEECH_WAV="Z:${D//\//\\}\\speech.wav" FENLO_TEST_SPEECH_REPEATS=$REPEATS
"$@"
