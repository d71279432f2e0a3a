#!/usr/bin/env bash
# Runs the command it is given (a compile, a link, a fuzzer) once one of this machine's slots,
# one per core, is free, and holds the slot for the command's whole life. make test runs several
# builds at once, each starting as many jobs as it likes: two cores crowded by a dozen compilers
# spend a tenth or more CPU time more on the same work than with one compiler each.
#
# Usage: compile-slot.sh COMMAND [ARG...]   (a CMake compiler or linker launcher)
slots=$(nproc)
fds=()
for ((i = 0; i < slots; i++)); do
  file=/tmp/zonetrial-slot.$i
  [[ -e $file ]] || : >"$file" 2>/dev/null
  # Read-only: a slot file another user made is still ours to lock.
  [[ -r $file ]] || exec "$@"
  exec {fd}<"$file"
  if flock -n "$fd"; then
    for other in "${fds[@]}"; do exec {other}<&-; done
    exec "$@"
  fi
  fds+=("$fd")
done

# Every slot is taken: one waiter per slot, and the first slot freed is ours. A lock taken on a
# descriptor this shell shares stays with it when the waiter exits.
pids=()
for fd in "${fds[@]}"; do
  flock "$fd" &
  pids+=("$!")
done
wait -n -p won "${pids[@]}"
keep=""
for i in "${!pids[@]}"; do
  if [[ ${pids[$i]} == "$won" ]]; then keep=${fds[$i]}; else kill "${pids[$i]}" 2>/dev/null; fi
done
wait
# A waiter killed just after it took its slot hands it back as its descriptor is closed here.
for fd in "${fds[@]}"; do [[ $fd == "$keep" ]] || exec {fd}<&-; done
exec "$@"
