#!/usr/bin/env bash
# Installs the build into a fresh folder and uses it from there as a user would: a scripted
# session of the installed flashplay, its --version, a client project built against the
# installed CMake package, and the ZIP.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
run() { "$src/scripts/wine-run" "$@"; }
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$root" >/dev/null
for f in bin/flashhost.dll bin/corvane.dll bin/tessary.dll bin/pixolan.dll bin/flashsvc.exe \
         bin/flashplay.exe include/flashclient/flashclient.h lib/libflashclient.a \
         lib/cmake/flashhost/flashhostConfig.cmake standin/Flash.ocx standin/register-standin.cmd \
         standin/register-standin.sh samples/overlay.movie docs/scripting.md docs/protocol.md \
         docs/MOVIE_FORMAT.md README.md; do
  [ -e "$root/$f" ] || fail "missing $f"
done

# A session from the installed folder, started from elsewhere: the tools find their DLLs
# beside themselves.
movie=$(winepath -w "$root/samples/overlay.movie" 2>/dev/null)
snap=$(winepath -w "$work/snap.png" 2>/dev/null)
json_movie=${movie//\\/\\\\}
json_snap=${snap//\\/\\\\}
cat > "$work/session.jsonl" <<JSON
{"cmd":"create","width":200,"height":150,"transparent":true}
{"cmd":"movie","url":"$json_movie"}
{"cmd":"wait","for":"frame","timeout":5000}
{"cmd":"window_message","msg":"WM_LBUTTONDOWN","wparam":1,"lparam":$(( (67 << 16) | 180 ))}
{"cmd":"window_message","msg":"WM_LBUTTONUP","lparam":$(( (67 << 16) | 180 ))}
{"cmd":"wait","for":"fscommand","timeout":5000}
{"cmd":"snapshot","file":"$json_snap"}
{"cmd":"quit"}
JSON
(cd "$work" && run "$root/bin/flashplay.exe" --script session.jsonl > out.jsonl) \
  || fail "the scripted session failed: $(cat "$work/out.jsonl")"
out=$(tr -d '\r' < "$work/out.jsonl")
for want in '"event":"view_opened"' '"event":"surface","height":150' '"event":"frame_painted"' \
            '"command":"clicked"' '"event":"snapshot"'; do
  grep -q "$want" <<<"$out" || fail "no $want in: $out"
done
[ -s "$work/snap.png" ] || fail "no snapshot written"

version=$(run "$root/bin/flashplay.exe" --version | tr -d '\r')
for want in "flashplay 0.1.0.0" "flashhost.dll 0.1.0.0" "corvane.dll 0.1.0.0" \
            "tessary.dll 0.1.0.0" "pixolan.dll 0.1.0.0" "flashsvc.exe 0.1.0.0" "control 11.0.1.152"; do
  grep -q "$want" <<<"$version" || fail "--version lacks '$want': $version"
done

# find_package(flashhost) from a MinGW project.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw32.cmake" -DCMAKE_FIND_ROOT_PATH="$root" >/dev/null \
  || fail "the consumer project does not configure against the package"
cmake --build "$work/consumer" >/dev/null || fail "the consumer project does not build"
result=$(run "$work/consumer/consumer.exe" "$(winepath -w "$root/bin/flashsvc.exe" 2>/dev/null)" | tr -d '\r')
[ "$result" = "ok 96x64" ] || fail "the consumer printed '$result'"

# The ZIP holds the same folder.
(cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null) || fail "cpack failed"
zip=$(ls "$work"/zip/flashhost-*-win32.zip) || fail "no ZIP"
listing=$(cd "$work" && cmake -E tar tf "$zip")
for f in bin/flashplay.exe bin/flashhost.dll include/flashclient/flashclient.h standin/Flash.ocx; do
  grep -q "$f" <<<"$listing" || fail "the ZIP lacks $f"
done
echo "install test: the installed folder, its session, its package and the ZIP work"
