#!/usr/bin/env bash
# A fleet on a RabbitMQ cluster (its MQTT plugin): two (or three) nodes on
# 127.0.0.1 with their own epmd, ports, Erlang cookie and data folders in a
# temporary folder, one fleet slice per node, the cloud side of each slice on
# another node than its units, and one node stopped for a while in the middle.
# Everything started here is stopped by its PID; the folder is removed.
# docs/fleet.md describes the run and its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

usage() {
  cat <<'USAGE'
usage: scripts/fleet-cluster.sh [options]
  --nodes N            2 or 3 nodes (default 2)
  --units-per-node N   units in each node's slice (default 20)
  --duration S         seconds the fleets run after their ramp (default 240)
  --outage S           node A stops this long, halfway through (default 45; 0: no outage)
  --direct             units connect to their node's MQTT port itself, with no failover front
  --report-dir DIR     reports of every slice (default build/fleet-cluster)
  --build-dir DIR      programs from DIR (default build/host)
  --keep               keep the temporary folder (logs of the nodes)
  --help               this text
exit: 0 every slice healthy, 1 a slice not healthy (its report says which), 2 bad options,
      3 the cluster did not start (the node logs are named)
USAGE
}
die_usage() { echo "fleet-cluster.sh: $*; see scripts/fleet-cluster.sh --help" >&2; exit 2; }

nodes=2 per=20 duration=240 outage=45 direct=0 keep=0
report_dir="$top/build/fleet-cluster" bin="$top/build/host"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --nodes) nodes=${2:-}; shift ;;
    --units-per-node) per=${2:-}; shift ;;
    --duration) duration=${2:-}; shift ;;
    --outage) outage=${2:-}; shift ;;
    --direct) direct=1 ;;
    --report-dir) report_dir=${2:-}; shift ;;
    --build-dir) bin=${2:-}; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage; exit 0 ;;
    *) die_usage "unknown option $1" ;;
  esac
  shift
done
[[ "$nodes" =~ ^[23]$ ]] || die_usage "--nodes is 2 or 3, not '$nodes'"
[[ "$per" =~ ^[1-9][0-9]*$ && $per -le 75 ]] || die_usage "--units-per-node wants 1 to 75, not '$per'"
[[ "$duration" =~ ^[1-9][0-9]*$ ]] || die_usage "--duration wants seconds, not '$duration'"
[[ "$outage" =~ ^[0-9]+$ && $outage -lt $duration ]] || die_usage "--outage wants seconds shorter than --duration"
RMQ=/usr/lib/rabbitmq/bin
[[ -x $RMQ/rabbitmq-server && -x /usr/bin/epmd ]] || { echo "fleet-cluster.sh: rabbitmq-server is not installed (scripts/setup.sh)" >&2; exit 3; }
mkdir -p "$report_dir"
report_dir=$(cd "$report_dir" && pwd)

work=$(mktemp -d /tmp/iot-rmq-XXXXXX)
pids=()
cleanup() {
  local p
  trap - EXIT INT TERM
  # Fleets first, then the fronts and the nodes, epmd last; each by its PID.
  for p in "${fleet_pids[@]:-}" "${front_pids[@]:-}"; do [[ -n "$p" ]] && kill "$p" 2> /dev/null || true; done
  for i in "${!node_pids[@]}"; do stop_node "$i"; done
  [[ -n "${epmd_pid:-}" ]] && kill "$epmd_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  if [[ $keep -eq 1 ]]; then echo "fleet-cluster.sh: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

# One Erlang cookie for the cluster and the CLI, in the temporary HOME; epmd of
# our own on 127.0.0.1 at a free port (never the machine's 4369). The nodes and
# the CLI never start an epmd of their own (-start_epmd false): one that outlived
# its node would stay behind.
export HOME="$work/home"
mkdir -p "$HOME"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$HOME/.erlang.cookie"
chmod 400 "$HOME/.erlang.cookie"
ERL_EPMD_PORT=$(free_port)
export ERL_EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1
epmd -address 127.0.0.1 -port "$ERL_EPMD_PORT" > "$work/epmd.log" 2>&1 &
epmd_pid=$!
for _ in $(seq 1 50); do listening "$ERL_EPMD_PORT" && break; sleep 0.1; done
export RABBITMQ_CTL_ERL_ARGS="-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}"
ctl_min=$(free_port)
export RABBITMQ_CTL_DIST_PORT_MIN=$ctl_min RABBITMQ_CTL_DIST_PORT_MAX=$((ctl_min + 10))

names=(a b c)
declare -a node_pids mqtt_ports node_env
node_env_of() {  # the environment of node $1 (rabbitmq-server and rabbitmqctl alike), one a line
  local i=$1 d="$work/node-${names[$1]}"
  cat <<ENV
RABBITMQ_NODENAME=fleet-${names[$i]}@localhost
RABBITMQ_USE_LONGNAME=false
RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
RABBITMQ_NODE_PORT=${amqp_ports[$i]}
RABBITMQ_DIST_PORT=${dist_ports[$i]}
RABBITMQ_MNESIA_BASE=$d/mnesia
RABBITMQ_LOG_BASE=$d/log
RABBITMQ_CONFIG_FILE=$d/rabbitmq
RABBITMQ_ADVANCED_CONFIG_FILE=$d/advanced.config
RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins
RABBITMQ_PID_FILE=$d/pid
RABBITMQ_GENERATED_CONFIG_DIR=$d/gen
RABBITMQ_FEATURE_FLAGS_FILE=$d/feature_flags
RABBITMQ_PLUGINS_EXPAND_DIR=$d/plugins-expand
RABBITMQ_SCHEMA_DIR=$d/schema
RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}
ENV
}
declare -a amqp_ports dist_ports
for ((i = 0; i < nodes; i++)); do
  amqp_ports[$i]=$(free_port) dist_ports[$i]=$(free_port) mqtt_ports[$i]=$(free_port)
  d="$work/node-${names[$i]}"
  mkdir -p "$d"/{mnesia,log,gen,schema,plugins-expand}
  echo "[rabbitmq_mqtt]." > "$d/enabled_plugins"
  echo "[]." > "$d/advanced.config"
  cat > "$d/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:${amqp_ports[$i]}
mqtt.listeners.tcp.default = 127.0.0.1:${mqtt_ports[$i]}
mqtt.allow_anonymous = false
mqtt.tcp_listen_options.nodelay = true
loopback_users = none
log.console = false
log.file.level = info
CONF
done
run_env() {  # node index, then the command, with that node's environment
  local i=$1; shift
  local -a e=()
  while IFS= read -r kv; do e+=("$kv"); done < <(node_env_of "$i")
  env "${e[@]}" "$@"
}
start_node() {  # env execs the server script: the PID we keep is the script's
  local i=$1
  local -a e=()
  while IFS= read -r kv; do e+=("$kv"); done < <(node_env_of "$i")
  env "${e[@]}" "$RMQ/rabbitmq-server" >> "$work/node-${names[$i]}/console.log" 2>&1 < /dev/null &
  node_pids[$i]=$!
}
stop_node() {  # by the PID we started: its script stops the node (its child) and waits for it
  local i=$1 p=${node_pids[$1]:-} k kids
  [[ -n "$p" ]] || return 0
  kids=$(cat "/proc/$p/task/$p/children" 2> /dev/null || true)
  kill -TERM "$p" 2> /dev/null || true
  for _ in $(seq 1 300); do
    alive=0
    for k in $p $kids; do kill -0 "$k" 2> /dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for k in $kids $p; do kill -KILL "$k" 2> /dev/null || true; done
  wait "$p" 2> /dev/null || true
  node_pids[$i]=""
}
ctl() { local i=$1; shift; run_env "$i" timeout 60 "$RMQ/rabbitmqctl" -n "fleet-${names[$i]}@localhost" "$@"; }
wait_node() {  # node index [soft]: soft, a node that does not come back is reported and the fleets go on
  local i=$1 soft=${2:-}
  local out
  # The CLI finds only a node that epmd knows: wait for it to register first.
  for _ in $(seq 1 600); do
    epmd -port "$ERL_EPMD_PORT" -names 2> /dev/null | grep -q "name fleet-${names[$i]} " && break
    kill -0 "${node_pids[$i]}" 2> /dev/null || break
    sleep 0.1
  done
  out=$(ctl "$i" await_startup --timeout 90 2>&1) && listening "${mqtt_ports[$i]}" && return 0
  echo "$out" > "$work/node-${names[$i]}/await.log"
  echo "fleet-cluster.sh: node ${names[$i]} did not start ($(grep -m1 -i 'error\|unable\|could not\|timeout' <<< "$out")); see $work/node-${names[$i]}/console.log and log/" >&2
  keep=1
  [[ -n "$soft" ]] && return 1
  exit 3
}

t0=$SECONDS
for ((i = 0; i < nodes; i++)); do start_node "$i"; done
for ((i = 0; i < nodes; i++)); do wait_node "$i"; done
for ((i = 1; i < nodes; i++)); do
  ctl "$i" stop_app > /dev/null
  ctl "$i" join_cluster fleet-a@localhost > /dev/null
  ctl "$i" start_app > /dev/null
done
wait_node 0
# The fleet's login: a password made for this run, given to the units and the cloud in a file.
pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$pass" > "$work/fleet.pass"
chmod 600 "$work/fleet.pass"
ctl 0 add_user fleet "$pass" > /dev/null
ctl 0 set_permissions -p / fleet '.*' '.*' '.*' > /dev/null
unset pass
running=$(ctl 0 cluster_status --formatter json | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["running_nodes"]))')
[[ "$running" == "$nodes" ]] || { echo "fleet-cluster.sh: the cluster has $running of $nodes nodes running" >&2; exit 3; }
echo "fleet-cluster.sh: $nodes nodes clustered in $((SECONDS - t0)) s (MQTT on 127.0.0.1: ${mqtt_ports[*]}; epmd $ERL_EPMD_PORT)"

# Fronts: node i's units reach node i, another node while it is down; the cloud
# side of slice i goes to the next node (i+1), so each command crosses nodes.
declare -a front_ports front_pids fleet_pids
for ((i = 0; i < nodes; i++)); do
  front_ports[$i]=$(free_port)
  order=("${mqtt_ports[$i]}")
  for ((j = 1; j < nodes; j++)); do order+=("${mqtt_ports[$(((i + j) % nodes))]}"); done
  /usr/bin/python3 scripts/tcp-failover.py "${front_ports[$i]}" "${order[@]}" > "$work/front-${names[$i]}.log" 2>&1 &
  front_pids+=($!)
done
for ((i = 0; i < nodes; i++)); do
  for _ in $(seq 1 50); do listening "${front_ports[$i]}" && break; sleep 0.1; done
done
scen="$work/cluster.ini"
sed -e '/^\[events\]/,$d' tools/iotfleet/scenarios/default.ini > "$scen"
half=$((duration / 2))
cat >> "$scen" <<EOF
[events]
lock = $((half / 2)) wave lock on
unlock = $((half + outage + 30 < duration - 10 ? half + outage + 30 : duration - 10)) wave lock off
EOF
total=$((per * nodes))
for ((i = 0; i < nodes; i++)); do
  if [[ $direct -eq 1 ]]; then unit_port=${mqtt_ports[$i]}; else unit_port=${front_ports[$i]}; fi
  cloud_port=${front_ports[$(((i + 1) % nodes))]}
  tools/iotfleet/iotfleet --build-dir "$bin" --units "$total" --slice "$((i + 1))/$nodes" --ramp 20 \
    --duration "$duration" --scenario "$scen" --broker "127.0.0.1:$unit_port" --watch-broker "127.0.0.1:$cloud_port" \
    --user fleet --password-file "$work/fleet.pass" --report "$report_dir/slice-${names[$i]}.json" \
    > "$report_dir/slice-${names[$i]}.log" 2>&1 &
  fleet_pids+=($!)
done
if [[ $outage -gt 0 ]]; then
  sleep $((20 + half))
  echo "fleet-cluster.sh: node a stops for $outage s"
  down=$SECONDS
  stop_node 0
  echo "fleet-cluster.sh: node a stopped in $((SECONDS - down)) s"
  sleep "$outage"
  start_node 0
  if wait_node 0 soft; then
    echo "fleet-cluster.sh: node a back after $((SECONDS - down)) s"
  else
    echo "fleet-cluster.sh: node a did not come back ($((SECONDS - down)) s after it stopped); the fleets go on"
    node_back=0
  fi
fi
status=0
[[ ${node_back:-1} -eq 1 ]] || status=1
for p in "${fleet_pids[@]}"; do
  wait "$p" || status=1
done
fleet_pids=()
for ((i = 0; i < nodes; i++)); do
  echo "=== slice ${names[$i]} (units on node ${names[$i]}, cloud on node ${names[$(((i + 1) % nodes))]})"
  sed -n '/^fleet /,$p' "$report_dir/slice-${names[$i]}.log"
done
exit $status
