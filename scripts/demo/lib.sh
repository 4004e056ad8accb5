# shellcheck shell=bash
# Helpers of the demo network: namespaces and links, processes, clean-up.
# Sourced by scripts/demo/demo.sh; everything made here is recorded so that
# demo_cleanup removes exactly what this run made.

DEMO_PREFIX=dvdemo-
DEMO_NS=()   # namespaces made by this run
DEMO_PIDS=() # processes started by this run
DEMO_TMP=""  # scratch folder of this run

if [ -t 1 ]; then
  _b=$'\033[1m' _r=$'\033[0m' _red=$'\033[31m' _grn=$'\033[32m'
else
  _b="" _r="" _red="" _grn=""
fi

say() { printf '%s==> %s%s\n' "$_b" "$*" "$_r"; }
ok() { printf '    %sok%s  %s\n' "$_grn" "$_r" "$*"; }
bad() { printf '    %sFAIL%s %s\n' "$_red" "$_r" "$*"; }
die() {
  printf '%sdemo: %s%s\n' "$_red" "$*" "$_r" >&2
  exit 1
}

ns_name() { printf '%s%s' "$DEMO_PREFIX" "$1"; }

# ns_add NAME: a new namespace dvdemo-NAME with loopback up.
ns_add() {
  local ns
  ns=$(ns_name "$1")
  ip netns add "$ns"
  DEMO_NS+=("$ns")
  ip -n "$ns" link set lo up
}

# in_ns NAME CMD...: runs CMD inside dvdemo-NAME.
in_ns() {
  local ns
  ns=$(ns_name "$1")
  shift
  ip netns exec "$ns" "$@"
}

# veth NS_A IF_A NS_B IF_B: a veth pair made directly inside both namespaces
# (nothing appears in this machine's own namespace), both ends up.
veth() {
  ip -n "$(ns_name "$1")" link add "$2" type veth peer name "$4" netns "$(ns_name "$3")"
  ip -n "$(ns_name "$1")" link set "$2" up
  ip -n "$(ns_name "$3")" link set "$4" up
}

# spawn LOG CMD...: CMD in the background, output to LOG, pid recorded.
spawn() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 </dev/null &
  DEMO_PIDS+=("$!")
}

# wait_for SECONDS DESCRIPTION CMD...: retries CMD every half second.
wait_for() {
  local secs=$1 what=$2
  shift 2
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || die "timed out after ${secs}s waiting for $what"
    sleep 0.5
  done
}

# wait_log SECONDS FILE TEXT: waits until FILE holds a line with TEXT.
wait_log() {
  wait_for "$1" "\"$3\" in $2" grep -qF -- "$3" "$2"
}

# Ends the processes of this run (TERM, then KILL after a grace period),
# anything else running inside its namespaces, then the namespaces (their
# interfaces go with them) and the scratch folder.
demo_cleanup() {
  local rc=$?
  # A second Ctrl-C (the terminal signals the whole group) must not cut the
  # clean-up short.
  trap "" INT TERM
  trap - EXIT
  set +e
  if [ ${#DEMO_PIDS[@]} -gt 0 ] || [ ${#DEMO_NS[@]} -gt 0 ]; then
    say "cleaning up"
  fi
  # Processes inside the namespaces first: the clients run as the first
  # process of a PID namespace under an unshare that waits for them.
  local pid i alive ns pids
  pids=("${DEMO_PIDS[@]}")
  for ns in "${DEMO_NS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do pids+=("$pid"); done
  done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for i in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for ns in "${DEMO_NS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ((i = ${#DEMO_NS[@]} - 1; i >= 0; i--)); do
    ip netns del "${DEMO_NS[$i]}" 2>/dev/null
  done
  if [ -n "$DEMO_TMP" ] && [ -d "$DEMO_TMP" ]; then
    if [ -n "${DIVI_DEMO_KEEP_LOGS:-}" ]; then
      echo "logs kept in $DEMO_TMP"
    else
      rm -rf "$DEMO_TMP"
    fi
  fi
  exit "$rc"
}
