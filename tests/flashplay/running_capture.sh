# Sourced by the tests that act on a capture while it runs. Defines:
#   fail MESSAGE...            ends the test with "$test_name: MESSAGE"
#   start_capture ARGS...      starts flashplay.exe ARGS in a process group of its own (setsid:
#                              a signal to the group reaches this capture and the service it
#                              starts, and nothing else), events to events.txt and messages to
#                              messages.txt; sets runner (its pid) and group (its group)
#   await_captured N           waits until N frames were captured (at least one, or fails)
# Needs src, build and test_name set by the test.

fail() {
  printf '%s: %s\n' "$test_name" "$*" >&2
  exit 1
}

start_capture() {
  setsid "$src/scripts/wine-run" "$build/bin/flashplay.exe" "$@" >events.txt 2>messages.txt &
  runner=$!
  group=$(ps -o pgid= -p "$runner" | tr -d ' ')
}

await_captured() {
  for _ in $(seq 200); do
    if [ "$(grep -c '"event":"captured"' events.txt || true)" -ge "$1" ]; then return; fi
    sleep 0.05
  done
  grep -q '"event":"captured"' events.txt || fail "the capture never started: $(cat messages.txt)"
}
