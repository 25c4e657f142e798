#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt) in the clang sanitizer
# build, build-asan/ (or $FUZZ_BUILD_DIR), which scripts/test shares.
#   fuzz/build.sh [fuzz_<target>...]     default: every fuzz target
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}"

BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-asan}"
configure "$BUILD" "${SANITIZER_BUILD_ARGS[@]}"
targets=("$@")
((${#targets[@]})) || targets=(fuzz_targets)
cmake --build "$BUILD" --target "${targets[@]}" -j "$JOBS"
