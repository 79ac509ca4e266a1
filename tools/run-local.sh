#!/usr/bin/env bash
# Builds the service and runs it on a self-contained local setup under build/local:
# its own registry store, installation, configuration, stand-in siblings and a
# stand-in central server on free loopback ports. Nothing outside build/local is touched.
#
#   bash tools/run-local.sh             runs until the first data reach the server, then stops
#   bash tools/run-local.sh --forever   keeps the service running until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
forever=0
case "${1:-}" in
  --forever) forever=1 ;;
  "") ;;
  *) echo "usage: bash tools/run-local.sh [--forever]" >&2; exit 64 ;;
esac

bash tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target vexaro-client vexaro_standin vexaro_central
build=$root/build/release
client=$build/src/vexaro-client/vexaro-client
standin=$build/tools/vexaro_standin
central=$build/tools/vexaro_central

local=$root/build/local
inst=$local/install/
conf=${inst}Configuration/
# A local run still going holds the instance lock; never pull its files away.
if [ -d "$local/run" ] && command -v flock >/dev/null &&
   [ -e "$local/run/lock/VexaroService.lock" ] &&
   ! flock -n "$local/run/lock/VexaroService.lock" true; then
  echo "Another local run is still going (build/local). Stop it first." >&2
  exit 1
fi
rm -rf "$local"
mkdir -p "$local"/{registry,run,units,inbox} "${inst}bin" "$conf" "${inst}"{data/SAR,temp,Log,patches}

export VEXARO_REGISTRY=$local/registry
export VEXARO_RUNTIME_DIR=$local/run
export VEXARO_SYSLOG_SOCKET=$local/syslog.socket
export VEXARO_UNIT_DIR=$local/units
export VexaroModuleType=Client
export vexaro_hostname=localhost
unset NOTIFY_SOCKET VEXARO_STANDIN_PLAN || true

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
client_port=$(free_port)

# The stand-in central server first: the configuration needs its port.
"$central" --inbox "$local/inbox" --port-file "$local/central.port" --log "$local/central.log" &
central_pid=$!
service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  kill -TERM "$central_pid" 2>/dev/null || true
  wait "$central_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$local/central.port" ] && break; sleep 0.1; done
[ -s "$local/central.port" ] || { echo "The stand-in central server did not start." >&2; exit 1; }
server_port=$(cat "$local/central.port")

# The registry store.
key=$VEXARO_REGISTRY/HKEY_LOCAL_MACHINE/SOFTWARE/Vexaro/Client
mkdir -p "$key"
printf '%s' "$inst" >"$key/InstallDir.sz"
printf '%s' "$conf" >"$key/ConfigurationDir.sz"
printf '%s' "5.5.1" >"$key/InstallVersion.sz"

# The installation: message texts, job definitions, stand-in siblings.
cp -r conf/LogMessages "$conf"
# LocalRun: start the collector, list and type what it left in data/SAR/ (the service makes
# that directory for host-performance data; names are case-sensitive), send it in the
# checksummed form and delete what the server took.
# It sends and deletes files, so it never runs twice at once (monopolize).
cat >"${conf}jobs.def" <<DEFS
LocalRun {
  monopolize
  hostperf
  readdir "${inst}data/SAR/", "*.hpf"
  sendfiles "delete"
}
DEFS
sibling() {  # <file name> <plan>
  ln -sf "$standin" "${inst}bin/$1"
  printf '%s\n' "$2" >"${inst}bin/$1.plan"
}
sibling vexaro_setupcompiler.exe "define SERVER_PORT $server_port
define CLIENT_PORT $client_port
conf $root/conf/main.conf.template"
sibling vexaro_counterindex.exe "counterindex"
# The collector the local job starts: it leaves two data files and ends.
sibling vexaro_HostPerf.exe "job HostPerf
data ${inst}data/SAR/hostperf-0001.hpf host performance sample one
databytes ${inst}data/SAR/hostperf-0002.hpf 65536
exit 0"

echo
echo "Local installation: $inst"
echo "Registry store:     $VEXARO_REGISTRY"
echo "Central server:     127.0.0.1:$server_port (inbox $local/inbox)"
echo "Client port:        127.0.0.1:$client_port"
echo
echo "Starting the service in the foreground:"
started=$(date +%s)
"$client" >"$local/service.out" 2>"$local/service.err" &
service_pid=$!

log=${inst}Log/VexaroDebug.log
seen() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
for _ in $(seq 300); do
  seen "Stage 3 of Core startup is completed" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
sed 's/^/  | /' "$local/service.out"
if ! seen "Stage 3 of Core startup is completed"; then
  echo "The service did not come up. Its log:"; [ -f "$log" ] && sed 's/^/  | /' "$log"
  cat "$local/service.err" >&2
  exit 1
fi
echo "Service started: stages 1 to 3 completed (pid $service_pid)."

# Wait for the job to deliver.
for _ in $(seq 600); do
  ls "$local/inbox" 2>/dev/null | grep -qv '^\.' && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1

echo
echo "What happened:"
grep -hE "Stage [123] of Core startup is completed|Vexaro Core has started|Cron: (Starting|Successfully)|LocalRun" "$log" |
  grep -v "has been archived" | sed 's/^/  log | /' | head -40 || true
if [ -s "$local/central.log" ]; then
  sed 's/^/  central | /' "$local/central.log"
else
  echo "  central | (nothing arrived)"
fi
listening=no
python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2).close()' \
  "$client_port" 2>/dev/null && listening=yes
echo "  listener | client port $client_port accepts connections: $listening"

if ((forever)); then
  echo
  echo "Running until Ctrl-C. Log: $log"
  trap 'echo; echo "Stopping the service..."' INT
  wait "$service_pid" || true
  trap - INT
fi

if kill -0 "$service_pid" 2>/dev/null; then
  echo
  echo "Stopping the service in order (SIGTERM)..."
  kill -TERM "$service_pid"
fi
code=0
wait "$service_pid" || code=$?
service_pid=""
echo "Service state reports (no service manager here, so they are only logged):"
sed 's/^/  | /' "$local/service.err"
grep -hE "Vexaro Core is stopping|Core: Shutdown took" "$log" | sed 's/^/  log | /' || true
echo "Service exit code: $code (ran $(( $(date +%s) - started )) s)"
echo "Log file: $log"
echo "Inbox:    $local/inbox"
