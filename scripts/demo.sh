#!/usr/bin/env bash
# The backend's main job offline: a generated source video and one
# synthesised cue become a dubbed video with burned subtitles. The cloud
# steps before it (recognition, translation, synthesis) need an account.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin/qvn-backend
OUT=build/demo
rm -rf "$OUT"
mkdir -p "$OUT"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=4" \
  -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=4" -ac 2 \
  -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest "$OUT/source.mp4"
espeak-ng -w "$OUT/cue0.wav" "Hello, this is the dubbed voice."
cat > "$OUT/segments.json" <<'JSON'
[{"start": 0.5, "end": 3.5, "path": "cue0.wav", "text": "你好，这是配音。"}]
JSON
(cd "$OUT" && "../bin/qvn-backend" --action merge --input source.mp4 --ref segments.json \
  --output dubbed.mp4 --subtitle_style '{"enabled": true}' --json) | tee "$OUT/merge.log"
grep -q '"success": true' "$OUT/merge.log"
echo "Dubbed video: $OUT/dubbed.mp4"
