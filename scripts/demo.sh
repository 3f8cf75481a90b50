#!/usr/bin/env bash
# The backend's main job, a whole dub that never leaves the machine: a short
# English clip (espeak-ng speaking known lines over a tone) is recognised,
# translated to Spanish, dubbed and merged with burned subtitles, each step
# run as the shell runs it with its provider envelope on standard input.
# The local services are the demo stand-ins of tools/demo_local_services
# (transcription answering with the clip's own lines and times, chat
# translating with apertium, clone speech speaking with espeak-ng).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin/qvn-backend"
SERVICES="$ROOT/build/tools/demo_local_services"
OUT="$ROOT/build/demo"
rm -rf "$OUT"
mkdir -p "$OUT/job"
cd "$OUT"

# The clip: three English lines at known times over a quiet tone.
LINES=("Hello and welcome to our little demonstration." "The weather is very nice today." "Thank you for watching this video.")
STARTS=(0.5 4.0 7.5)
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=11" -af volume=0.2 -ac 2 \
  background.wav
inputs=(-f lavfi -i "testsrc=size=640x360:rate=25:duration=11" -i background.wav)
filters="[1:a]aformat=channel_layouts=stereo[bg]"
mix="[bg]"
segments="["
for i in "${!LINES[@]}"; do
  espeak-ng -v en -w "line$i.wav" "${LINES[$i]}"
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "line$i.wav")
  ms=$(awk -v s="${STARTS[$i]}" 'BEGIN { printf "%d", s * 1000 }')
  inputs+=(-i "line$i.wav")
  filters+=";[$((i + 2)):a]adelay=${ms}|${ms},aformat=channel_layouts=stereo[s$i]"
  mix+="[s$i]"
  end=$(awk -v s="${STARTS[$i]}" -v l="$length" 'BEGIN { printf "%.3f", s + l }')
  [ "$i" -gt 0 ] && segments+=", "
  segments+="{\"id\": $i, \"start\": ${STARTS[$i]}, \"end\": $end, \"text\": \"${LINES[$i]}\"}"
done
segments+="]"
filters+=";${mix}amix=inputs=$(( ${#LINES[@]} + 1 )):duration=first:normalize=0[a]"
ffmpeg -nostdin -v error -y "${inputs[@]}" -filter_complex "$filters" -map 0:v -map "[a]" \
  -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest source.mp4
echo "{\"segments\": $segments}" > transcript.json

# The local services on a loopback port of their own choosing.
rm -f port
"$SERVICES" --transcript transcript.json --port-file port &
services_pid=$!
trap 'kill "$services_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
PORT=$(cat port)
envelope() {  # stage, protocol, model
  printf '{"schema_version": 1, "stage": "%s", "provider": {"protocol": "%s", "base_url": "http://127.0.0.1:%s/v1", "model": "%s", "max_concurrency": 3}}' \
    "$1" "$2" "$PORT" "$3"
}
# The JSON result a run printed between its markers.
result() { sed -n '/^__JSON_START__$/,/^__JSON_END__$/p' | sed '1d;$d'; }
step() { echo "== $1"; }

step "asr"
envelope asr openai demo-transcriber | "$BIN" --action asr --local_provider_stdin --input source.mp4 \
  --output job --ori_lang English --json | tee asr.log | result > segments.json
python3 -c 'import json,sys; s=json.load(open("segments.json")); assert isinstance(s, list) and s, s; print(len(s), "segments")'

step "translate"
envelope llm openai demo-translator | "$BIN" --action translate --local_provider_stdin --ref segments.json \
  --lang Spanish --json | tee translate.log | result > translated.json
python3 - <<'PY'
import json
result = json.load(open("translated.json"))
assert result.get("success") is True, result
tasks = [{"index": i, "text": s["text"], "start": s["start"], "end": s["end"]} for i, s in enumerate(result["segments"])]
json.dump(tasks, open("manifest.json", "w"), ensure_ascii=False)
for s in result["segments"]:
    print(f'  {s["start"]:6.2f}-{s["end"]:6.2f}  {s["text"]}')
PY

step "probe"
envelope tts qvn_tts_v1 demo-voice | "$BIN" --action test_local_provider --local_provider_stdin --json \
  | tee probe.log | result > probe.json
python3 - <<'PY'
import json
probe = json.load(open("probe.json"))
assert probe.get("success") is True and probe["configured_model_available"] is True, probe
items = probe["language_capability"]["items"]
assert items, probe
print("  declared:", ", ".join(f'{i["language"]} -> {i["request_value"]}' for i in items))
PY

step "tts"
envelope tts qvn_tts_v1 demo-voice | "$BIN" --action tts --local_provider_stdin --ref manifest.json \
  --input source.mp4 --output voices --lang Spanish --json | tee tts.log | result > voices.json
python3 - <<'PY'
import json
voices = json.load(open("voices.json"))
assert voices.get("success") is True and voices["success_count"] == voices["total"], voices
cues = json.load(open("translated.json"))["segments"]
dubbed = [{"start": c["start"], "end": c["end"], "path": r["audio_path"], "text": c["text"]}
          for c, r in zip(cues, voices["results"])]
json.dump(dubbed, open("dubbed_segments.json", "w"), ensure_ascii=False)
PY

# The clip's own background goes under the Spanish speech (the shell passes
# the separated instrumental here; the demo has no vocal model, and knows it).
step "merge"
"$BIN" --action merge --input source.mp4 --ref dubbed_segments.json --output dubbed.mp4 \
  --bgm_path background.wav --subtitle_style '{"enabled": true}' --json | tee merge.log | result > merged.json
python3 -c 'import json; r=json.load(open("merged.json")); assert r.get("success") is True, r'
echo "Dubbed video: $OUT/dubbed.mp4"
