#!/usr/bin/env bash
# Sets up (Debian packages, Release build) and runs ostrimel on the bundled
# sample sequence. The outputs go to a copy of the sample, so the bundled files
# stay as they are: build/sample-run/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target ostrimel
rm -rf build/sample-run
mkdir -p build/sample-run
cp sample/*.jpg build/sample-run/
exec ./build/ostrimel build/sample-run
