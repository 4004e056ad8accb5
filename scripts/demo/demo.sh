#!/usr/bin/env bash
# A whole divi network on this machine, in network namespaces named dvdemo-*:
#
#   dvdemo-sw   a switch (bridge br0), 10.77.0.0/24
#   dvdemo-srv  10.77.0.1: divi-server with the control server (:9000), the
#               HTTPS provider and IP-echo service (:8443, a throw-away CA)
#               and the circuit relay (:4003); a STUN server (:3478)
#   dvdemo-c1   10.77.0.11: client
#   dvdemo-c2   10.77.0.12: client
#   dvdemo-nat  10.77.0.20 outside, 192.168.77.1 inside: a NAT router
#               (nftables masquerade)
#   dvdemo-c3   192.168.77.2: client behind the NAT router
#
# Every setting of the clients points at dvdemo-srv; no namespace has a route
# to anywhere else. The clients join a new network through their management
# APIs as the page does, then the script shows their member lists, pings
# across the tunnel between every pair and runs a short iperf3 through it.
#
# usage: demo.sh [--once] [--build DIR]
#   --once       exit after the checks (also DIVI_DEMO_ONCE=1); the exit
#                status says whether every step worked
#   --build DIR  where rizavo-v2o-64zuz and divi-server were built (./build)
# Ctrl-C (or any failure) removes every namespace, process and file it made.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=lib.sh
source "$HERE/lib.sh"

ONCE=${DIVI_DEMO_ONCE:-0}
BUILD=$ROOT/build
while [ $# -gt 0 ]; do
  case $1 in
    --once) ONCE=1 ;;
    --build)
      BUILD=$2
      shift
      ;;
    --build=*) BUILD=${1#--build=} ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) die "unknown argument $1 (try --help)" ;;
  esac
  shift
done
[ "$ONCE" = 1 ] || ONCE=0
BUILD=$(cd "$BUILD" && pwd)
CLIENT=$BUILD/main/rizavo-v2o-64zuz
SERVER=$BUILD/server/divi-server

[ "$(id -u)" = 0 ] || die "needs root (network namespaces, TUN devices)"
for f in "$CLIENT" "$SERVER"; do [ -x "$f" ] || die "$f is not built"; done
for t in ip nft openssl curl jq iperf3 ping unshare stund; do
  command -v "$t" >/dev/null || die "$t is missing (scripts/install-deps.sh installs it)"
done
if ip netns list | grep -q "^$DEMO_PREFIX"; then
  die "namespaces $DEMO_PREFIX* exist already: another demo is running, or one was killed hard (remove them with: ip netns list | grep -o '^${DEMO_PREFIX}[^ ]*' | xargs -rn1 ip netns del)"
fi

trap demo_cleanup EXIT
trap 'echo; exit 130' INT
trap 'exit 143' TERM

DEMO_TMP=$(mktemp -d /tmp/dvdemo.XXXXXX)
SRV_IP=10.77.0.1
SRV_IP2=10.77.0.2
API_PORT=9091
CLIENTS=(c1 c2 c3)
declare -A LAN_IP=([c1]=10.77.0.11 [c2]=10.77.0.12 [c3]=192.168.77.2)
declare -A TUN_IP

# ---- the network ----------------------------------------------------------
say "network namespaces (dvdemo-*)"
for n in sw srv c1 c2 nat c3; do ns_add "$n"; done
ip -n "$(ns_name sw)" link add br0 type bridge
ip -n "$(ns_name sw)" link set br0 up
for n in srv c1 c2 nat; do
  veth sw "$n" "$n" eth0
  ip -n "$(ns_name sw)" link set "$n" master br0
done
ip -n "$(ns_name srv)" addr add $SRV_IP/24 dev eth0
ip -n "$(ns_name c1)" addr add "${LAN_IP[c1]}/24" dev eth0
ip -n "$(ns_name c2)" addr add "${LAN_IP[c2]}/24" dev eth0
ip -n "$(ns_name nat)" addr add 10.77.0.20/24 dev eth0
veth nat eth1 c3 eth0
ip -n "$(ns_name nat)" addr add 192.168.77.1/24 dev eth1
ip -n "$(ns_name c3)" addr add "${LAN_IP[c3]}/24" dev eth0
ip -n "$(ns_name c3)" route add default via 192.168.77.1
# Multicast (mDNS) leaves through the LAN, as on a machine with a default route.
for c in c1 c2; do ip -n "$(ns_name $c)" route add 224.0.0.0/4 dev eth0; done
in_ns nat sysctl -qw net.ipv4.ip_forward=1
in_ns nat nft -f - <<'NFT'
table ip dvdemo {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "eth0" masquerade
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "eth1" oifname "eth0" accept
  }
}
NFT
ok "switch 10.77.0.0/24: srv $SRV_IP, c1 ${LAN_IP[c1]}, c2 ${LAN_IP[c2]}, nat 10.77.0.20"
ok "behind the NAT router: c3 ${LAN_IP[c3]} (masquerade, nothing comes in unasked)"

# ---- divi-server ------------------------------------------------------------
say "divi-server in dvdemo-srv"
"$HERE/pki.sh" "$DEMO_TMP/pki" "$SRV_IP" >"$DEMO_TMP/pki.log" 2>&1 ||
  die "openssl could not make the demo CA: $(cat "$DEMO_TMP/pki.log")"
mkdir -p "$DEMO_TMP/srv"
DB=$DEMO_TMP/srv/state.db
spawn "$DEMO_TMP/srv/server.log" ip netns exec "$(ns_name srv)" "$SERVER" --db "$DB" serve \
  --listen $SRV_IP:9000 \
  --provider-listen $SRV_IP:8443 --provider-cert "$DEMO_TMP/pki/server.pem" \
  --provider-key "$DEMO_TMP/pki/server.key" \
  --relay-listen /ip4/$SRV_IP/tcp/4003 --relay-key "$DEMO_TMP/srv/relay.key"
wait_log 60 "$DEMO_TMP/srv/server.log" "relay listening on "
RELAY=$(grep -o "/ip4/$SRV_IP/tcp/4003/p2p/[A-Za-z0-9]*" "$DEMO_TMP/srv/server.log" | head -1)
[ -n "$RELAY" ] || die "no relay address in $(cat "$DEMO_TMP/srv/server.log")"
ok "control   $SRV_IP:9000 (gRPC)"
ok "provider  https://$SRV_IP:8443 (IP echo at /ip)"
ok "relay     $RELAY"
# A STUN server for the NAT-type check of the page; it needs a second address.
ip -n "$(ns_name srv)" addr add $SRV_IP2/24 dev eth0
spawn "$DEMO_TMP/srv/stund.log" ip netns exec "$(ns_name srv)" stund -h $SRV_IP -a $SRV_IP2
ok "STUN      $SRV_IP:3478 (second address $SRV_IP2)"

NET_LINE=$("$SERVER" --db "$DB" network create demo 10.99.0.0/24)
read -r NET_UUID NET_ID <<<"$NET_LINE"
[ ${#NET_ID} = 9 ] || die "network create answered \"$NET_LINE\""
ok "network \"demo\" 10.99.0.0/24: identifier $NET_ID (uuid $NET_UUID)"

# ---- clients --------------------------------------------------------------
api() { # api CLIENT METHOD PATH [JSON]
  local c=$1 method=$2 path=$3 body=${4:-'{}'}
  if [ "$method" = POST ]; then
    in_ns "$c" curl -sS -m 90 -X POST -H 'Content-Type: application/json' \
      --data "$body" "http://127.0.0.1:$API_PORT$path"
  else
    in_ns "$c" curl -sS -m 30 "http://127.0.0.1:$API_PORT$path"
  fi
}

say "clients (rizavo-v2o-64zuz), each in its own namespace and working directory"
for c in "${CLIENTS[@]}"; do
  dir=$DEMO_TMP/$c
  mkdir -p "$dir/home"
  # Its own PID and host-name namespaces as well: the client refuses to start
  # beside another instance it can see, and names itself after the host.
  # shellcheck disable=SC2016 # expanded by that sh
  spawn "$dir/console.log" ip netns exec "$(ns_name "$c")" \
    unshare --pid --fork --mount-proc --uts --kill-child=SIGTERM \
    sh -c 'hostname "$0" && exec "$@"' "$c" \
    env -i -C "$dir" \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
    port=$API_PORT \
    DIVI_SAAS_URL=$SRV_IP:9000 \
    DIVI_PROVIDER_SERVERS=https://$SRV_IP:8443 \
    DIVI_CA_FILE="$DEMO_TMP/pki/ca.pem" \
    DIVI_BOOTSTRAPS="$RELAY" \
    DIVI_RELAYS="$RELAY" \
    DIVI_IP_ECHO_URLS=https://$SRV_IP:8443/ip \
    DIVI_STUN_SERVER=$SRV_IP:3478 \
    DIVI_SCAN_DNS=$SRV_IP \
    DIVI_ABOUT_URL=https://$SRV_IP:8443/ \
    DIVI_API_LISTEN=127.0.0.1 \
    DIVI_OPEN_BROWSER=0 \
    "$CLIENT"
done
for c in "${CLIENTS[@]}"; do
  wait_for 60 "the management API of $c" api "$c" GET /t
  ok "$c: management API up ($c working directory $DEMO_TMP/$c)"
done

# ---- join -----------------------------------------------------------------
say "joining through the management APIs: POST /start {\"token\":\"$NET_ID\"}"
for c in "${CLIENTS[@]}"; do
  answer=$(api "$c" POST /start "{\"token\":\"$NET_ID\"}") || die "$c: /start failed"
  [ "$(jq -r .msg <<<"$answer")" = ok ] || die "$c: /start answered $answer"
  state=$(api "$c" POST /getConnStatus)
  ok "$c: $answer  /getConnStatus $state"
done

# The local entry of /p2p carries the node's tunnel address.
for c in "${CLIENTS[@]}"; do
  TUN_IP[$c]=$(api "$c" GET /p2p | jq -r '.list[] | select(.name | endswith("(本机)")) | .ip')
  [ -n "${TUN_IP[$c]}" ] || die "$c: no address of its own in /p2p"
done

# members_seen JQ-FILTER: every client's /p2p lists all the others with an
# entry that passes the filter.
members_seen() {
  local c n
  for c in "${CLIENTS[@]}"; do
    n=$(api "$c" GET /p2p | jq --arg self "${TUN_IP[$c]}" "[.list[] | select(.ip != \$self) | select($1)] | length")
    [ "$n" -ge $((${#CLIENTS[@]} - 1)) ] || return 1
  done
}
say "waiting until the members see each other (the member stream answers every 10 s)"
start=$SECONDS
wait_for 90 "every member in every list" members_seen true
ok "every member listed after $((SECONDS - start)) s"
# Connections are made on demand; the client probes each new member at once.
if (wait_for 60 "connections" members_seen '.mode == "p2p" or .mode == "relay"') 2>/dev/null; then
  ok "every member connected (\"p2p\" or \"relay\") after $((SECONDS - start)) s"
else
  bad "not every member connected after $((SECONDS - start)) s; the pings below try anyway"
fi

show_members() {
  local c
  for c in "${CLIENTS[@]}"; do
    echo "  $c (${TUN_IP[$c]}) GET /p2p:"
    api "$c" GET /p2p | jq -r '.list[] | [.ip, (.mode // "-"), (if .rtt then .rtt + " ms" else "-" end),
      (.status // "-"), .name] | @tsv' |
      awk -F'\t' '{ printf "    %-12s %-14s %-7s %s %s\n", $1, $2, $3, $4, $5 }'
  done
}
say "the network as divi-server sees it (divi-server members $NET_ID)"
"$SERVER" --db "$DB" members "$NET_ID" | sed 's/^/    /'
say "member lists: address, mode, round trip, status, name"
show_members
say "routed subnets of the network (GET /coreRoute of c1; none in this demo)"
api c1 GET /coreRoute | jq -c . | sed 's/^/    /'

# ---- traffic ----------------------------------------------------------------
FAILED=0
say "ping across the tunnel"
for ((i = 0; i < ${#CLIENTS[@]}; i++)); do
  for ((j = i + 1; j < ${#CLIENTS[@]}; j++)); do
    a=${CLIENTS[$i]} b=${CLIENTS[$j]}
    if out=$(in_ns "$a" ping -n -q -c 5 -i 0.2 -W 3 "${TUN_IP[$b]}" 2>&1); then
      ok "$a -> $b (${TUN_IP[$b]}): $(grep -E 'packets|rtt' <<<"$out" | tr '\n' ' ')"
    else
      bad "$a -> $b (${TUN_IP[$b]}): $(grep -E 'packets' <<<"$out" || echo "$out")"
      FAILED=1
    fi
  done
done

say "iperf3 through the tunnel, 5 s: c1 -> c2"
spawn "$DEMO_TMP/iperf3-server.log" ip netns exec "$(ns_name c2)" iperf3 -s -1 -B "${TUN_IP[c2]}"
wait_for 10 "iperf3 server" in_ns c2 sh -c "ss -ltn | grep -q ':5201 '"
if out=$(in_ns c1 iperf3 -c "${TUN_IP[c2]}" -t 5 -f m --connect-timeout 5000 2>&1); then
  grep -E 'sender|receiver' <<<"$out" | sed 's/^/    /'
else
  bad "iperf3: $(tail -3 <<<"$out")"
  FAILED=1
fi

say "member lists after the traffic"
show_members

# ---- where to look ------------------------------------------------------------
say "public addresses: the IP echo the clients ask (GET https://$SRV_IP:8443/ip) and the NAT type (POST /stun)"
for c in "${CLIENTS[@]}"; do
  echo "    $c: echo $(in_ns "$c" curl -sS -m 5 --cacert "$DEMO_TMP/pki/ca.pem" "https://$SRV_IP:8443/ip")," \
    "STUN $(api "$c" POST /stun | jq -c .)"
done

say "the management APIs (loopback of each client's namespace, port $API_PORT)"
for c in "${CLIENTS[@]}"; do
  echo "    ip netns exec $(ns_name "$c") curl -s http://127.0.0.1:$API_PORT/p2p"
done
echo "    other routes: POST /getConnStatus, GET /coreRoute, POST /getTokens, POST /close, POST /start"
echo "    admin: $SERVER --db $DB members $NET_ID"
echo "    logs:  $DEMO_TMP/{srv/server.log,c1,c2,c3}/console.log and */data/logs"

if [ "$ONCE" = 1 ]; then
  if [ $FAILED = 0 ]; then say "demo done"; else say "demo done with failures"; fi
  exit $FAILED
fi
[ $FAILED = 0 ] || say "some checks failed (see above); the network stays up to look into"
say "running; Ctrl-C stops everything and removes it"
sleep infinity &
DEMO_PIDS+=("$!")
wait "$!"
