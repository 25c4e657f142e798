#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (or $FUZZ_BUILD_DIR) with
# clang 14, AddressSanitizer and UndefinedBehaviorSanitizer.
#   fuzz/build.sh [target...]     default: every fuzz target
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
FUZZ_TARGETS=(fuzz_request fuzz_radix fuzz_query fuzz_json fuzz_backtrace fuzz_static_path)
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
# The modules find their headers and assets below the top source folder, so
# the project is configured from a folder that mirrors the repository's layout
# with fuzz/CMakeLists.txt as its top file.
SOURCE="$BUILD/source"
mkdir -p "$SOURCE"
for entry in src third_party assets fuzz; do
  ln -sfn "$ROOT/$entry" "$SOURCE/$entry"
done
ln -sfn "$ROOT/fuzz/CMakeLists.txt" "$SOURCE/CMakeLists.txt"

cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
targets=("$@")
((${#targets[@]})) || targets=("${FUZZ_TARGETS[@]}")
cmake --build "$BUILD" --target "${targets[@]}" -j 2
