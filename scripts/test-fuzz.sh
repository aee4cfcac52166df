#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz and runs each for a bounded time
# (FUZZ_TIME seconds, 60 by default). Fails when a target crashes, leaks, hangs
# or breaks one of its invariants; the input that did it is left in
# build-fuzz/artifacts/ and belongs, once fixed, under tests/fixtures/fuzz/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
time_per_target=${FUZZ_TIME:-60}
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

# One clang, Debian's clang 16, as the "fuzz" preset names it.
if ! command -v clang++-16 >/dev/null; then
  echo "test-fuzz: clang++-16 is missing (scripts/install-deps.sh installs clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "$jobs" --target color_text_fuzz command_args_fuzz picture_decoding_fuzz page_message_fuzz

# Seeds: the kept regression inputs, and small pictures of every format.
seeds=build-fuzz/seeds
mkdir -p "$seeds/picture_decoding" build-fuzz/artifacts
for ext in png gif jpg webp bmp; do
  [ -f "$seeds/picture_decoding/checker.$ext" ] ||
    convert -size 24x16 pattern:checkerboard -colors 4 "$seeds/picture_decoding/checker.$ext"
done
[ -f "$seeds/picture_decoding/alpha.png" ] || convert -size 9x17 xc:'#ff000080' "$seeds/picture_decoding/alpha.png"
# Tagged with a wide-gamut profile, so that mutations reach the colour transform.
for ext in png jpg webp; do
  [ -f "$seeds/picture_decoding/adobe.$ext" ] || convert -size 12x8 gradient:red-blue \
    -profile /usr/share/color/icc/colord/AdobeRGB1998.icc "$seeds/picture_decoding/adobe.$ext"
done

# One target: its own corpus, log and artifacts; status 1 when it failed.
run_target() {
  local target=$1 corpus=build-fuzz/corpus/$1
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "tests/fixtures/fuzz/$target" ] && dirs+=("tests/fixtures/fuzz/$target")
  [ -d "$seeds/$target" ] && dirs+=("$seeds/$target")
  local options=(-max_total_time="$time_per_target" -max_len=65536
                 -close_fd_mask=3 -artifact_prefix="build-fuzz/artifacts/$target-")
  # A few hundred bytes of GIF can ask for a picture of most of a gigabyte, which
  # the decoder accepts (up to 2^28 pixels) and takes its time over under the
  # sanitizers: room for that, so that only crashes and broken invariants fail.
  case $target in
    color_text | page_message) options+=(-timeout=10 -rss_limit_mb=2048) ;;
    *) options+=(-timeout=120 -rss_limit_mb=8192 -malloc_limit_mb=8192) ;;
  esac
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/${target}_fuzz" "${options[@]}" "${dirs[@]}" 2>"build-fuzz/$target.log"
}

# The targets run side by side, up to $jobs at once, one a core: each still
# fuzzes for its full time on a core of its own.
targets=(picture_decoding command_args color_text page_message)
echo "== fuzz ${targets[*]} (${time_per_target}s each, $jobs at a time)"
declare -A pid_of
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
  pid_of[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pid_of[$target]}"; then
    echo "== fuzz $target"
    tail -n 2 "build-fuzz/$target.log"
    continue
  fi
  failed=1
  echo "test-fuzz: $target failed; last lines of build-fuzz/$target.log:" >&2
  tail -n 30 "build-fuzz/$target.log" >&2
  for artifact in build-fuzz/artifacts/"$target"-*; do
    [ -f "$artifact" ] || continue
    echo "test-fuzz: replaying $artifact" >&2
    ASAN_OPTIONS="detect_leaks=1" "build-fuzz/fuzz/${target}_fuzz" "$artifact" 2>&1 | tail -n 40 >&2 || true
  done
done
exit $failed
