#!/usr/bin/env bash
# Runs the built korvan-server in a console on a private base folder and checks what a person
# or systemd sees: an installed unit systemd accepts, a failed start's exit status and its event
# in words (said once where no system log listens), the help with the settings a server needs,
# the start line and READY=1 on the notify socket after a taken port made the server try the
# next one, clients on both loopback addresses, a connection beyond the settings' bound of an
# address closed, the refusal of a second server on the same base and of one on another base
# with the same data folder, two snapshot requests leaving one compressed snapshot that names the
# run loop's thread, Control-C closing the clients and ending the run with status 0 after
# STOPPING=1, a local server on the port of its command line that reports none of its own files
# open, the stored server script run through the scripting bridge beside the program without
# LD_LIBRARY_PATH, and a fatal signal leaving a crash report, event 869 and status 255.
#
#   server-program.sh <korvan-server> [yes|no|library-path]
# yes: the build has the scripting bridge; library-path: it has one, but the program finds it
# only through LD_LIBRARY_PATH (a ThreadSanitizer build), which the script run then sets.
set -euo pipefail

program=$1
scripting=${2:-no}
bridge_path=(-u LD_LIBRARY_PATH)
if [ "$scripting" = library-path ]; then
  scripting=yes
  bridge_path=("LD_LIBRARY_PATH=$(dirname "$program")")
fi
work=$(mktemp -d)
server=""
listener=""
taker=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  [ -n "$taker" ] && kill "$taker" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "server-program: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/notify.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Waits up to 20 s for a condition (a shell command) to hold.
wait_for() {
  local what=$1 condition=$2 i
  for ((i = 0; i < 200; i++)); do
    if eval "$condition"; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

base=$work/base
port=""

# Starts the server in the background ($server) with the settings file and waits for its
# READY=1 (the notify log's count of them goes past $1). A port is not probed beforehand, which
# another process could take in between: the server binds it, and when it cannot (event E0159,
# "Address already in use" on a busy machine) the next port of a fixed sequence is tried.
# Further arguments go to env before the program (variables, `-u NAME`).
start_server() {
  local readies=$1 output=$2 attempt status
  shift 2
  for ((attempt = 0; attempt < 20; attempt++)); do
    port=$((20000 + ($$ * 131 + attempt * 7919) % 12768))
    # One connection per address: the clients below use one each.
    printf '[Server]\nBasePath=%s\nPortNo=%s\nMaxConnectionsPerAddress=1\n' "$base" "$port" \
      >"$KORVAN_SETTINGS"
    env "$@" NOTIFY_SOCKET="$work/notify.sock" "$program" --debug >"$work/$output.out" \
      2>"$work/$output.err" &
    server=$!
    local i
    for ((i = 0; i < 600; i++)); do
      [ "$(grep -c "READY=1" "$work/notify.log" 2>/dev/null)" -gt "$readies" ] && return 0
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    status=0
    wait "$server" || status=$?
    server=""
    grep -q "E0159" "$work/$output.err" || fail "$output: the server ended with $status before READY=1"
  done
  fail "$output: no port of 20 tried was free"
}

# The installed unit is one systemd accepts (where systemd is there to ask).
if command -v systemd-analyze >/dev/null; then
  account=$(id -un)
  [ "$(id -u)" -eq 0 ] && account=nobody
  mkdir "$work/units"
  KORVAN_UNIT_DIR=$work/units KORVAN_SETTINGS=$work/installed.ini \
    "$program" --install --user "$account" --basepath "$work/installed" >"$work/install.out" 2>&1 ||
    fail "the install failed"
  systemd-analyze verify "$work/units/korvan-server.service" >"$work/verify.err" 2>&1 ||
    fail "systemd-analyze refused the unit"
fi

# Without a port the start fails, and says so in its exit status.
printf '[Server]\nBasePath=%s\n' "$base" >"$work/noport.ini"
status=0
KORVAN_SETTINGS=$work/noport.ini "$program" --debug >"$work/noport.out" 2>"$work/noport.err" ||
  status=$?
[ "$status" -eq 1 ] || fail "a start without a port ended with $status, not 1"
grep -qxF "Error E0138: Port number service parameter is not configured." "$work/noport.err" ||
  fail "a start without a port did not show event 784 in words"
# Where no system log listens, that is said once.
[ "$(grep -c "^The system log cannot be reached" "$work/noport.err")" -le 1 ] ||
  fail "the missing system log was reported more than once"
[ -S /dev/log ] || grep -q "^The system log cannot be reached (/dev/log: " "$work/noport.err" ||
  fail "the missing system log was not reported"

# Help: the usage and the settings a server needs.
"$program" --help >"$work/help.out" 2>&1 || fail "--help ended with $?"
grep -q "^Usage: korvan-server" "$work/help.out" || fail "--help printed no usage"
for setting in BasePath DataPath LogPath PortNo; do
  grep -q "^  $setting=" "$work/help.out" || fail "--help does not name $setting"
done

export KORVAN_SETTINGS=$work/korvan.ini

# The notify socket systemd would hold: every datagram becomes one line.
python3 - "$work/notify.sock" "$work/notify.log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode().replace("\n", " ") + "\n")
PY
listener=$!
wait_for "the notify socket" '[ -S "$work/notify.sock" ]'

# The first port the server tries is taken, as another program may hold it on a busy machine.
taken=$((20000 + ($$ * 131) % 12768))
python3 - "$taken" "$work/taken" <<'PY' &
import socket, sys, time
s = socket.socket()
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
    s.listen(1)
    open(sys.argv[2], "w").write("held\n")
except OSError:
    open(sys.argv[2], "w").write("busy\n")
time.sleep(120)
PY
taker=$!
wait_for "the taken port" '[ -s "$work/taken" ]'
start_server 0 run
kill "$taker" 2>/dev/null || true
[ "$(cat "$work/taken")" = busy ] || [ "$port" -ne "$taken" ] || fail "the server took a taken port"
grep -qxF "[Service 'Korvan Service' starting - press Control-C to shutdown]" "$work/run.out" ||
  fail "no start line"

# Clients on both loopback addresses; each line says when the server ended the connection.
python3 - "$port" "$work/clients.log" <<'PY' &
import socket, sys
port, log = int(sys.argv[1]), sys.argv[2]
clients = [socket.create_connection((host, port), timeout=60) for host in ("127.0.0.1", "::1")]
with open(log, "a", buffering=1) as out:
    out.write("connected\n")
    for client in clients:
        out.write("closed\n" if client.recv(1) == b"" else "data\n")
PY
clients=$!
wait_for "the clients" 'grep -q connected "$work/clients.log" 2>/dev/null'

# The settings bound the connections of an address: one more from 127.0.0.1 is closed at once.
python3 - "$port" <<'PY' || fail "a connection beyond MaxConnectionsPerAddress was not closed"
import socket, sys
extra = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
sys.exit(0 if extra.recv(1) == b"" else 1)
PY

# A second server on the same base folder stops at once.
status=0
"$program" --debug >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" -eq 1 ] || fail "second server ended with $status, not 1"
grep -qxF "Error E0619: Failed to start the Korvan service. The service is already running." \
  "$work/second.err" || fail "second server did not report event 1229"

# So does one on another base folder with the same data folder, naming that folder.
printf '[Server]\nBasePath=%s\nDataPath=%s\nPortNo=%s\n' "$work/other" "$base/data" "$port" \
  >"$work/other.ini"
status=0
KORVAN_SETTINGS=$work/other.ini "$program" --debug >"$work/other.out" 2>"$work/other.err" ||
  status=$?
[ "$status" -eq 1 ] || fail "a server on the same data folder ended with $status, not 1"
grep -qF "Error E0620: Failed to start the Korvan service (the data folder '$base/data/' is in use" \
  "$work/other.err" || fail "a server on the same data folder was not refused with its name"

# Two snapshot requests: the second replaces the first.
snapshot=$base/korvan-svc-snap.mdmp.gz
"$program" --snapdump | grep -qxF "Have signalled the Korvan Server snapdump event..." ||
  fail "first snapshot request not signalled"
wait_for "the first snapshot" 'gzip -t "$snapshot" 2>/dev/null'
touch -d '-1 second' "$work/marker"
touch -r "$snapshot" "$work/marker"
"$program" --snapdump >/dev/null || fail "second snapshot request failed"
wait_for "the second snapshot" '[ "$snapshot" -nt "$work/marker" ] && gzip -t "$snapshot" 2>/dev/null'
[ "$(find "$base" -name 'korvan-svc-snap*' | wc -l)" -eq 1 ] || fail "not exactly one snapshot file"
gunzip -c "$snapshot" | grep -q "^Stack of thread [0-9]* Korvan Service$" ||
  fail "the snapshot does not name the run loop's thread"

kill -INT "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "the server ended with $status after Control-C"
grep -qxF "[Control-C intercepted, closing service]" "$work/run.out" || fail "no Control-C line"
grep -q "STOPPING=1" "$work/notify.log" || fail "no STOPPING=1"
wait "$clients" || fail "the clients failed"
[ "$(grep -c '^closed$' "$work/clients.log")" -eq 2 ] || fail "the clients' sockets were not closed"

# The second run has a server script: scripting allowed (policy 43 added to the default policy
# set) and a script that writes a file as it loads. The program finds the bridge by itself.
if [ "$scripting" = yes ]; then
  sqlite3 "$base/data/server.db" \
    "UPDATE policyset SET PolicySet = PolicySet || X'002B000101'
       WHERE Repos = 0 AND Stream = 0 AND [User] = 0;
     INSERT INTO script VALUES (1, 1, 'open(\"$work/script-ran\", \"w\").write(\"ran\")');"
fi

# A local server: a fresh one in its own data folder listens on the port of its command line,
# and finds none of the files it made itself open to others (event E0141).
# The port: one of a fixed sequence, the next when the server finds it taken (E0159).
for ((attempt = 0; attempt < 20; attempt++)); do
  local_port=$((20000 + ($$ * 173 + attempt * 7901) % 12768))
  XDG_DATA_HOME=$work/xdg "$program" --debug --local --port "$local_port" >"$work/local.out" \
    2>"$work/local.err" &
  server=$!
  for ((i = 0; i < 600; i++)); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $local_port), timeout=1)" \
      2>/dev/null && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$server" 2>/dev/null && break
  status=0
  wait "$server" || status=$?
  server=""
  grep -q "E0159" "$work/local.err" || fail "the local server ended with $status before listening"
done
[ -n "$server" ] || fail "the local server: no port of 20 tried was free"
kill -INT "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "the local server ended with $status after Control-C"
! grep -q "E0141" "$work/local.err" || fail "a fresh local server reported event E0141"

# A fatal signal: the crash report, event 869, status 255.
start_server 1 crash "${bridge_path[@]}"
if [ "$scripting" = yes ]; then
  [ "$(cat "$work/script-ran" 2>/dev/null)" = ran ] || fail "the server script did not run"
fi
kill -SEGV "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 255 ] || fail "the crashed server ended with $status, not 255"
grep -q "^Error E0249: " "$work/crash.err" || fail "no event 869"
ls "$base"/korvan-svc-*.zip >/dev/null 2>&1 || fail "no crash report"
echo "server-program: ok"
