#!/usr/bin/env bash
# Runs a test program limited to one CPU, as on a machine with a single one: its thread pools get
# one thread each, so a wait that needs more than one thread of a pool fails here instead of on
# a user's small machine. Each run takes a CPU no other run of this script holds (a lock file per
# CPU, shared by every run of the user on this machine), so parallel tests do not share one; when
# all are held it waits for one. Usage: one_cpu.sh <program> [arguments]
set -euo pipefail
locks="${TMPDIR:-/tmp}/quorvan-one-cpu-$(id -u)"
mkdir -p "$locks"

# The CPUs this process may use, from its affinity list ("0-3,8,10-11").
cpus=()
IFS=',' read -ra ranges <<<"$(taskset -pc $$ | sed 's/.*: //')"
for range in "${ranges[@]}"; do
  if [[ "$range" == *-* ]]; then
    for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$range")
  fi
done

for cpu in "${cpus[@]}"; do
  exec {lock}>"$locks/cpu-$cpu.lock"
  if flock -n "$lock"; then
    # The lock stays with the program (it inherits the descriptor) until it ends.
    exec taskset -c "$cpu" "$@"
  fi
  exec {lock}>&-
done
cpu="${cpus[$(($$ % ${#cpus[@]}))]}"
exec {lock}>"$locks/cpu-$cpu.lock"
flock "$lock"
exec taskset -c "$cpu" "$@"
