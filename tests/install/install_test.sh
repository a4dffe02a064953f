#!/usr/bin/env bash
# Installs the build into a fresh folder and uses it from there as its README tells a user to:
# the folder's contents and README, stripped binaries, the stand-in's registration scripts,
# a scripted session of the installed flashplay, its --version, a client project built against
# the installed CMake package with the installed toolchain file, and the ZIP.
# Everything runs in a Wine prefix of its own, a copy of the project's, so that registering
# and unregistering the control never disturbs the tests that run beside this one.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
root=$work/root
prefix=$work/prefix
cleanup() {
  # Ends the copy's server and whatever still runs in it before its folder goes.
  if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
run() { "$src/scripts/wine-run" "$@"; }
fail() {
  printf 'install test: %s\n' "$*" >&2
  exit 1
}
winpath() { winepath -w "$1" 2>/dev/null; }

cmake --install "$build" --prefix "$root" >/dev/null
for f in bin/flashhost.dll bin/corvane.dll bin/tessary.dll bin/pixolan.dll bin/flashsvc.exe \
         bin/flashplay.exe include/flashclient/flashclient.h include/protocol/ids.h \
         lib/libflashclient.a lib/libprotocol.a lib/cmake/flashhost/flashhostConfig.cmake \
         lib/cmake/flashhost/mingw32.cmake \
         standin/flashhost-standin.dll standin/register-standin.cmd standin/unregister-standin.cmd \
         standin/register-standin.sh standin/unregister-standin.sh samples/overlay.movie \
         docs/scripting.md docs/flashplay.md docs/protocol.md docs/MOVIE_FORMAT.md README.md \
         python/pyproject.toml python/flashplay/__init__.py python/flashplay/py.typed \
         docs/python.md examples/client/CMakeLists.txt examples/client/main.cpp; do
  [ -e "$root/$f" ] || fail "missing $f"
done

# The README is the folder's own, and it explains every folder and script that is there.
cmp -s "$root/README.md" "$src/packaging/README.md" \
  || fail "the installed README is not packaging/README.md"
! grep -q 'scripts/' "$root/README.md" \
  || fail "the installed README speaks of the source tree's scripts/"
for d in "$root"/*/; do
  d=$(basename "$d")
  grep -qF "\`$d/\`" "$root/README.md" || fail "the installed README does not explain $d/"
done
for f in "$root"/standin/*.sh "$root"/standin/*.cmd; do
  grep -qF "$(basename "$f")" "$root/README.md" \
    || fail "the installed README does not name $(basename "$f")"
done

# runtime_free FILE: FILE imports no MinGW runtime DLL, which no Windows machine has.
# (objdump's output is taken whole first: under pipefail, grep -q leaving early would fail the
# pipe and turn a finding into a pass.)
runtime_free() {
  local imports
  imports=$(i686-w64-mingw32-objdump -p "$1") || fail "objdump cannot read $1"
  ! grep -qiE 'DLL Name: (libstdc\+\+|libgcc|libwinpthread)' <<<"$imports" \
    || fail "$1 imports a MinGW runtime DLL"
}
# binaries_ok DIR: every exe and DLL under DIR is stripped of debug sections and runtime-free.
binaries_ok() {
  local count=0 f sections
  while IFS= read -r f; do
    count=$((count + 1))
    sections=$(i686-w64-mingw32-objdump -h "$f") || fail "objdump cannot read $f"
    ! grep -q ' \.debug_' <<<"$sections" || fail "$f carries debug sections"
    runtime_free "$f"
  done < <(find "$1" -type f \( -iname '*.exe' -o -iname '*.dll' \))
  [ "$count" -ge 7 ] || fail "only $count binaries under $1"
}
binaries_ok "$root"

cp -a "${FLASHHOST_PREFIX:-$src/build/wineprefix}" "$prefix"
export FLASHHOST_PREFIX=$prefix WINEPREFIX=$prefix WINEDEBUG=-all

# play BIN: the stand-in's sample through BIN/flashplay.exe; its exit code and its stderr
# land in $played and $said.
play() {
  played=0
  said=$(cd "$work" && run "$1/flashplay.exe" "$root/samples/overlay.movie" --frames 2 \
         --no-frames --quiet 2>&1 >/dev/null) || played=$?
  said=$(tr -d '\r' <<<"$said")
}

# The installed control registered as the README says (the copied prefix holds the build's).
(cd "$work" && "$root/standin/register-standin.sh" >/dev/null) || fail "register-standin.sh failed"

# A scripted session from the installed folder, started from elsewhere: the tools find their
# DLLs beside themselves.
movie=$(winpath "$root/samples/overlay.movie")
snap=$(winpath "$work/snap.png")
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
for want in '"event":"view_opened"' '"event":"surface","height":150' '"event":"frame",' \
            '"command":"clicked"' '"event":"snapshot"'; do
  grep -q "$want" <<<"$out" || fail "no $want in: $out"
done
[ -s "$work/snap.png" ] || fail "no snapshot written"

version=$(run "$root/bin/flashplay.exe" --version | tr -d '\r')
for want in "flashplay 0.2.0.0" "flashhost.dll 0.2.0.0" "corvane.dll 0.2.0.0" \
            "tessary.dll 0.2.0.0" "pixolan.dll 0.2.0.0" "flashsvc.exe 0.2.0.0" "control 11.0.1.152"; do
  grep -q "$want" <<<"$version" || fail "--version lacks '$want': $version"
done

# A client project exactly as the README has it: its CMakeLists.txt and its commands, with
# nothing added, then run with the folder's bin/ beside it.
readme_block() { awk -v lang="$1" -v want="$2" '
  /^```/ { if (inside) { if (index(text, want)) { printf "%s", text; exit } inside = 0; text = "" }
           else if ($0 == "```" lang) inside = 1
           next }
  inside { text = text $0 "\n" }' "$root/README.md"; }
app=$work/myclient
mkdir -p "$app"
readme_block cmake find_package > "$app/CMakeLists.txt"
[ -s "$app/CMakeLists.txt" ] || fail "the README shows no client CMakeLists.txt"
cmp -s "$app/CMakeLists.txt" "$src/tests/install/consumer/CMakeLists.txt" \
  || fail "the README's client CMakeLists.txt differs from tests/install/consumer/CMakeLists.txt"
cp "$src/tests/install/consumer/main.cpp" "$app/"
commands=$(readme_block sh CMAKE_TOOLCHAIN_FILE)
grep -qF /path/to/this/folder/lib/cmake/flashhost/mingw32.cmake <<<"$commands" \
  || fail "the README's build commands do not use the installed toolchain file: $commands"
(cd "$work" && bash -euo pipefail -c "${commands//\/path\/to\/this\/folder/$root}" > build.log 2>&1) \
  || fail "the README's client does not configure and build: $(cat "$work/build.log")"
grep -qxF "flashhost_DIR:PATH=$root/lib/cmake/flashhost" "$app/build/CMakeCache.txt" \
  || fail "the client found another flashhost: $(grep flashhost_DIR "$app/build/CMakeCache.txt")"
# flashhost_copy_runtime put the service beside the exe: it runs from its build folder.
for f in flashsvc.exe flashhost.dll corvane.dll tessary.dll pixolan.dll; do
  cmp -s "$root/bin/$f" "$app/build/$f" || fail "flashhost_copy_runtime did not copy $f"
done
runtime_free "$app/build/myclient.exe"
result=$(cd "$work" && run "$app/build/myclient.exe" | tr -d '\r') \
  || fail "the client exited $?: '$result'"
[ "$result" = "ok 96x64" ] || fail "the client printed '$result'"

# The folder's example client, its CMakeLists.txt the README's, built as the README shows it
# and run on the folder's sample; once more with every warning an error, as a user's copy of
# it would be, so that a call it leaves unchecked shows.
cmp -s "$root/examples/client/CMakeLists.txt" "$app/CMakeLists.txt" \
  || fail "examples/client/CMakeLists.txt is not the README's"
example_commands=$(readme_block sh examples/client)
[ -n "$example_commands" ] || fail "the README shows no build of examples/client"
# The block's commands: lines after "$ ", with their continuation lines; the run comes last.
example_build=$(awk '/^\$ / { cmd = 1; sub(/^\$ /, "") } cmd { print; if (!/\\$/) cmd = 0 }' \
  <<<"${example_commands//\/path\/to\/this\/folder/$root}")
grep -q '^wine hello/build/myclient.exe ' <<<"$example_build" || fail "no run of the example: $example_build"
(cd "$work" && bash -euo pipefail -c "$(grep -v '^wine ' <<<"$example_build")" > example.log 2>&1) \
  || fail "the example does not build as printed: $(cat "$work/example.log")"
shown=$(sed -n '/myclient.exe/{n;p}' <<<"$example_commands")
result=$(cd "$work" && run hello/build/myclient.exe "$root/samples/overlay.movie" | tr -d '\r') \
  || fail "the example exited $?: '$result'"
[[ "$result" =~ ^10\ frames\ of\ 400x300\;\ in\ the\ last,\ [0-9]+%\ of\ the\ pixels\ show\ something$ ]] \
  || fail "the example printed '$result'"
# The share shown depends on which frame of the movie the tenth repaint showed.
[ "$(sed 's/[0-9]*%/N%/' <<<"$result")" = "$(sed 's/[0-9]*%/N%/' <<<"$shown")" ] \
  || fail "the example printed '$result', the README shows '$shown'"
(cmake -S "$root/examples/client" -B "$work/strict" -G Ninja -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
   -DCMAKE_TOOLCHAIN_FILE="$root/lib/cmake/flashhost/mingw32.cmake" && cmake --build "$work/strict") \
  > "$work/strict.log" 2>&1 || fail "the example warns: $(cat "$work/strict.log")"
# The header's sample session, as a user copies it into a function of theirs: no warning.
{
  printf '#include "flashclient/flashclient.h"\n'
  printf 'int Report(const std::wstring&) { return 1; }\nvoid Show(const flashclient::FrameView&) {}\n'
  printf 'int Session(bool running) {\n'
  sed -n '/^\/\/   flashclient::ServiceCallbacks/,/^\/\/   while (running)/s/^\/\/   //p' \
    "$root/include/flashclient/flashclient.h"
  printf '  return 0;\n}\n'
} > "$work/sample.cpp"
grep -q 'while (running)' "$work/sample.cpp" || fail "no sample session in the header"
i686-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$root/include" \
  "$work/sample.cpp" > "$work/sample.log" 2>&1 || fail "the header's sample warns: $(cat "$work/sample.log")"

# A toolchain file of the client's own, which knows nothing of flashhost, finds the package
# through flashhost_DIR, as the README says.
own=$work/own-toolchain.cmake
cat > "$own" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
(cmake -S "$app" -B "$work/own-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$own" \
   -Dflashhost_DIR="$root/lib/cmake/flashhost" && cmake --build "$work/own-build") \
  > "$work/own.log" 2>&1 || fail "a client with its own toolchain does not build: $(cat "$work/own.log")"
result=$(cd "$work" && run "$work/own-build/myclient.exe" | tr -d '\r') \
  || fail "the client of its own toolchain exited $?: '$result'"
[ "$result" = "ok 96x64" ] || fail "the client of its own toolchain printed '$result'"

# The ZIP holds the same folder, stripped too, and runs from where it is unpacked.
(cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null) || fail "cpack failed"
zip=$(ls "$work"/zip/flashhost-*-win32.zip) || fail "no ZIP"
(mkdir "$work/unzipped" && cd "$work/unzipped" && cmake -E tar xf "$zip") \
  || fail "the ZIP does not unpack"
zipped=$(ls -d "$work"/unzipped/flashhost-*-win32)
(cd "$root" && find . -type f | sort) > "$work/installed.txt"
(cd "$zipped" && find . -type f | sort) > "$work/zipped.txt"
diff "$work/installed.txt" "$work/zipped.txt" >/dev/null \
  || fail "the ZIP differs from the installed folder: $(diff "$work/installed.txt" "$work/zipped.txt")"
binaries_ok "$zipped"

# Registration and removal, each script run as the README says, each row followed by a movie
# played: what flashplay must exit with, and what it must say ("-": nothing required).
declare -A message=([missing]="the control could not be created" [-]="")
sh_script() { (cd "$work" && "$1" >/dev/null); }
cmd_script() { (cd "$work" && run cmd /c "$(winpath "$1")" >/dev/null); }
steps=(
  # how        script                                  played from     exit  says
  "sh_script   $root/standin/unregister-standin.sh     $root/bin       4     missing"
  "sh_script   $root/standin/register-standin.sh       $root/bin       0     -"
  "cmd_script  $root/standin/unregister-standin.cmd    $root/bin       4     missing"
  "cmd_script  $root/standin/register-standin.cmd      $zipped/bin     0     -"
  # Another copy's unregistration leaves this copy's registration alone.
  "sh_script   $zipped/standin/unregister-standin.sh   $zipped/bin     0     -"
  "sh_script   $zipped/standin/register-standin.sh     $zipped/bin     0     -"
  "sh_script   $zipped/standin/unregister-standin.sh   $root/bin       4     missing"
)
for i in "${!steps[@]}"; do
  read -r how script bin code says <<<"${steps[$i]}"
  "$how" "$script" || fail "step $i: $(basename "$script") failed"
  play "$bin"
  [ "$played" -eq "$code" ] || fail "step $i: after $script, flashplay exited $played, not $code: $said"
  [ -z "${message[$says]}" ] || grep -qF "${message[$says]}" <<<"$said" \
    || fail "step $i: after $script, flashplay said '$said'"
done
echo "install test: the installed folder, its README, scripts, session, client package and the ZIP work"
