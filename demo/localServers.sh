# Real DNS servers on loopback addresses, for the demo and the end-to-end tests: dnsmasq,
# knot (authoritative), unbound (recursive, resolving through knot) and our delaying relay.
# Sourced, not run. Everything they write lives under $LS_DIR; ls_stop_all stops every
# process started here, and each one dies with the shell that started it even when that shell
# is killed (SIGKILL included), so none outlives its run. Nothing is sent off the machine:
# unbound's only root server is a loopback address where nobody listens.
#
#   ls_init DIR LOCK                 work folder (must exist); waits for other users of LOCK
#   ls_dnsmasq NAME ADDR ARGS...     dnsmasq on ADDR:53, queries logged to $LS_DIR/NAME.log
#   ls_zone DOMAIN RECORD...         a zone for knot, records relative to the apex ("* A 192.0.2.1")
#   ls_knot ADDR                     knot on ADDR:53 serving every zone made by ls_zone
#   ls_unbound ADDR UPSTREAM DOMAIN...   unbound on ADDR:53, DOMAINs resolved at UPSTREAM
#   ls_relay RELAY ADDR UPSTREAM MS  the relay binary on ADDR:53, replies held back MS ms
#   ls_wait ADDR NAME [TYPE]         waits until ADDR answers NAME with NOERROR or NXDOMAIN
#   ls_all_running                   fails unless every server started here still runs
#   ls_sandboxed RESOLV HOSTS CMD... runs CMD seeing RESOLV and HOSTS as /etc/resolv.conf, /etc/hosts
#   ls_stop_all                      stops every server, then waits for them

LS_DIR=""
LS_PIDS=()

ls_init() {
  LS_DIR=$1
  mkdir -p "$LS_DIR/knot"
  # The addresses are fixed, so two runs at once (the test from two build folders, say) would
  # take each other's ports: the second waits for the first. The lock goes with the process; it
  # lives in the checkout's .make/, never at a fixed name in a shared folder such as /tmp.
  local locks
  locks=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.make
  mkdir -p "$locks" && exec {LS_LOCK_FD}>>"$locks/$2.lock" || return 1
  if ! flock -w 150 "$LS_LOCK_FD"; then
    echo "another run still holds $locks/$2.lock" >&2
    return 1
  fi
}

ls_started() {
  LS_PIDS+=("$1")
}

# Runs in place of the calling (background) subshell a command that the kernel kills when the
# shell that started it ends, however it ends (setpriv --pdeathsig).
ls_tied() {
  exec setpriv --pdeathsig KILL -- "$@"
}

ls_dnsmasq() {
  local name=$1 addr=$2
  shift 2
  # No config file, no upstream, no /etc/hosts: it answers from its command line alone.
  ls_tied dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --pid-file= \
    --listen-address="$addr" --bind-interfaces --port=53 \
    --log-queries --log-facility="$LS_DIR/$name.log" "$@" \
    >"$LS_DIR/$name.out" 2>&1 &
  ls_started $!
}

ls_zone() {
  local domain=$1
  shift
  {
    echo "\$ORIGIN $domain."
    echo "\$TTL 300"
    echo "@ SOA ns.$domain. hostmaster.$domain. 1 3600 600 86400 300"
    echo "@ NS ns.$domain."
    echo "ns A 192.0.2.53"
    printf '%s\n' "$@"
  } >"$LS_DIR/knot/$domain.zone"
}

ls_knot() {
  local addr=$1 zone
  {
    echo "server:"
    echo "    listen: $addr@53"
    echo "    rundir: $LS_DIR/knot"
    echo "    udp-workers: 2"
    echo "    tcp-workers: 1"
    echo "    background-workers: 1"
    echo "database:"
    echo "    storage: $LS_DIR/knot"
    echo "control:"
    echo "    listen: $LS_DIR/knot/knot.sock"
    echo "log:"
    echo "  - target: $LS_DIR/knot.log"
    echo "    any: info"
    # Knot keeps no query log; per-type counters tell what it was asked.
    echo "mod-stats:"
    echo "  - id: counters"
    echo "    query-type: on"
    echo "template:"
    echo "  - id: default"
    echo "    storage: $LS_DIR/knot"
    echo "    global-module: mod-stats/counters"
    echo "zone:"
    for zone in "$LS_DIR"/knot/*.zone; do
      zone=$(basename "$zone" .zone)
      echo "  - domain: $zone"
      echo "    file: $zone.zone"
    done
  } >"$LS_DIR/knot/knot.conf"
  ls_tied knotd -c "$LS_DIR/knot/knot.conf" >"$LS_DIR/knot.out" 2>&1 &
  ls_started $!
}

# Prints how many questions of TYPE knot has answered so far.
ls_knot_count() {
  knotc -s "$LS_DIR/knot/knot.sock" stats mod-stats.query-type 2>/dev/null |
    awk -v want="mod-stats.query-type[$1]" '$1 == want { n = $3 } END { print n + 0 }'
}

ls_unbound() {
  local addr=$1 upstream=$2 domain
  shift 2
  mkdir -p "$LS_DIR/unbound"
  # The root servers it knows of: one loopback address where nobody listens.
  printf '.  3600000 NS a.root.invalid.\na.root.invalid. 3600000 A 127.60.0.254\n' \
    >"$LS_DIR/unbound/root.hints"
  {
    echo "server:"
    echo "    interface: $addr"
    echo "    port: 53"
    echo "    outgoing-interface: $addr"
    echo "    do-ip6: no"
    echo "    username: \"\""
    echo "    chroot: \"\""
    echo "    directory: \"$LS_DIR/unbound\""
    echo "    pidfile: \"\""
    echo "    use-syslog: no"
    echo "    logfile: \"$LS_DIR/unbound.log\""
    echo "    log-queries: yes"
    echo "    num-threads: 1"
    echo "    module-config: \"iterator\""
    echo "    root-hints: \"$LS_DIR/unbound/root.hints\""
    echo "    do-not-query-localhost: no"
    echo "    qname-minimisation: no"
    echo "    access-control: 127.0.0.0/8 allow"
    # unbound refuses the names reserved for testing unless told otherwise.
    echo "    local-zone: \"test.\" nodefault"
    echo "remote-control:"
    echo "    control-enable: no"
    for domain in "$@"; do
      echo "stub-zone:"
      echo "    name: \"$domain\""
      echo "    stub-addr: $upstream@53"
    done
  } >"$LS_DIR/unbound/unbound.conf"
  ls_tied unbound -d -c "$LS_DIR/unbound/unbound.conf" >"$LS_DIR/unbound.out" 2>&1 &
  ls_started $!
}

ls_relay() {
  local relay=$1 addr=$2 upstream=$3 ms=$4
  ls_tied "$relay" "$addr" "$upstream" "$ms" >"$LS_DIR/relay-$addr.out" 2>&1 &
  ls_started $!
}

ls_wait() {
  local addr=$1 name=$2 type=${3:-A} try
  for try in $(seq 50); do
    if dig +time=1 +tries=1 "@$addr" "$name" "$type" 2>/dev/null |
      grep -Eq 'status: (NOERROR|NXDOMAIN)'; then
      return 0
    fi
    ls_all_running || return 1
    sleep 0.1
  done
  echo "no DNS server answers on $addr" >&2
  return 1
}

# A server that could not bind its address exits at once; another one already there would
# otherwise answer ls_wait in its place.
ls_all_running() {
  local pid
  for pid in "${LS_PIDS[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "a DNS server exited early:" >&2
      tail -n 3 "$LS_DIR"/*.out >&2
      return 1
    fi
  done
}

ls_sandboxed() {
  local resolv=$1 hosts=$2
  shift 2
  # A mount namespace of its own: the bind mounts vanish with the process.
  unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts &&
    shift 2 && exec "$@"' sandbox "$resolv" "$hosts" "$@"
}

ls_stop_all() {
  local pid
  for pid in "${LS_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${LS_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  LS_PIDS=()
}
