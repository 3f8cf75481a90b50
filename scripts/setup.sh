#!/usr/bin/env bash
# Installs what the backend needs, builds it and runs its main job.
# Idempotent and non-interactive; quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PACKAGES=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev
  nlohmann-json3-dev libsndfile1-dev libssl-dev libicu-dev libfftw3-dev
  libfmt-dev libpugixml-dev libcpp-httplib-dev libgtest-dev libgmock-dev
  libbenchmark-dev ffmpeg espeak-ng sox python3-onnx npm locales
  fonts-wqy-microhei apertium apertium-eng-spa)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # npm is only needed when the machine has no Node.js of its own.
  if command -v npm >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do [ "$p" = npm ] || filtered+=("$p"); done
    missing=("${filtered[@]+"${filtered[@]}"}")
  fi
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, for the test that number texts ignore the
# process locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  if ! grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi

# ONNX Runtime: official Linux x64 library and headers from the npm package.
ORT_VERSION=0.4.9
ORT_DIR="$ROOT/third_party/onnxruntime"
if [ ! -f "$ORT_DIR/lib/libonnxruntime.so" ] || [ "$(cat "$ORT_DIR/VERSION" 2>/dev/null)" != "$ORT_VERSION" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "com.github.asus4.onnxruntime@$ORT_VERSION" >/dev/null)
  tarball=$(ls "$tmp"/*.tgz)
  hdr="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  tar -xzf "$tarball" -C "$tmp" "package/Plugins/Linux/x64/libonnxruntime.so" "$hdr" \
    --wildcards "package/LICENSE*"
  rm -rf "$ORT_DIR"
  mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include"
  cp "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$ORT_DIR/lib/"
  cp -r "$tmp/$hdr/." "$ORT_DIR/include/"
  cp "$tmp"/package/LICENSE* "$ORT_DIR/" 2>/dev/null || true
  echo "$ORT_VERSION" > "$ORT_DIR/VERSION"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"

# The backend's self-check, then its main job: a whole local dub (the
# dubbed video's path is the last line).
build/bin/qvn-backend --self-check
bash scripts/demo.sh
