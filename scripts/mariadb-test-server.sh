#!/usr/bin/env bash
# Runs a command with a private MariaDB server for the ODBC back end's tests:
#
#   scripts/mariadb-test-server.sh <command> [arguments...]
#
# The server lives in a temporary folder (data, socket, log, odbcinst.ini), listens on
# 127.0.0.1 at a free port, and has one database and one user for the tests. The command runs
# with these variables set, which the tests read:
#   ODBCSYSINI         the folder of the private odbcinst.ini that maps the driver name the
#                      back end asks for ("MySQL ODBC 5.1 Driver") to MariaDB Connector/ODBC
#   KORVAN_TEST_MYSQL  the connection-string settings of the test database
#                      ("server=127.0.0.1;port=…;database=korvan_test;uid=korvan;pwd=…")
#   KORVAN_TEST_MARIADB_CONTROL
#                      a program that stops and starts the private server on its folder and
#                      port: "<program> stop", "<program> start" (back when it answers), and
#                      "<program> restart", for tests of what its clients do meanwhile
# The user may also create and drop databases whose names begin with "korvan_", so that a test
# can keep a server's tables in a database of its own.
# The server is stopped (by the pid its pid file names) when the command ends, also when it
# fails; the script answers the command's exit status.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi

driver=""
for candidate in /usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so /usr/lib/*/odbc/libmaodbc.so; do
  if [ -f "$candidate" ]; then driver="$candidate"; break; fi
done
if [ -z "$driver" ] || ! command -v mariadb-install-db >/dev/null; then
  echo "mariadb-test-server: MariaDB server or Connector/ODBC missing (scripts/install-deps.sh)" >&2
  exit 1
fi
mariadbd=$(command -v mariadbd || echo /usr/sbin/mariadbd)

dir=$(mktemp -d "${TMPDIR:-/tmp}/korvan-mariadb.XXXXXX")
cleanup() {
  if [ -x "$dir/control" ]; then "$dir/control" stop || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# mariadbd refuses to run as root unless told which user to run as.
user_args=""
if [ "$(id -u)" -eq 0 ]; then user_args="--user=root"; fi

mariadb-install-db --no-defaults $user_args --datadir="$dir/data" --auth-root-authentication-method=normal \
  --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }

# A free port: bind port 0 and take what the kernel gave.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

# The control program: the server's command line in one place, for the first start and for a
# test's stop and start. The server is detached from the caller (its own session, no inherited
# output), so that it outlives the control program; it is stopped by the pid in its pid file.
cat >"$dir/control" <<CONTROL
#!/usr/bin/env bash
set -euo pipefail
dir='$dir'
answers() { mariadb --no-defaults --socket="\$dir/mysqld.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; }
start() {
  setsid '$mariadbd' --no-defaults $user_args --datadir="\$dir/data" --socket="\$dir/mysqld.sock" \\
    --pid-file="\$dir/mysqld.pid" --bind-address=127.0.0.1 --port=$port --skip-name-resolve \\
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --skip-log-bin \\
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-flush-method=nosync \\
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \\
    --transaction-isolation=READ-COMMITTED \\
    --sql-mode=STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION \\
    --log-error="\$dir/error.log" </dev/null >/dev/null 2>&1 &
  local pid=\$!
  for _ in \$(seq 1 300); do
    if answers; then return 0; fi
    if ! kill -0 "\$pid" 2>/dev/null; then cat "\$dir/error.log" >&2; return 1; fi
    sleep 0.1
  done
  echo "mariadb-test-server: the server did not answer" >&2
  return 1
}
stop() {
  [ -f "\$dir/mysqld.pid" ] || return 0
  local pid
  pid=\$(cat "\$dir/mysqld.pid")
  kill "\$pid" 2>/dev/null || { rm -f "\$dir/mysqld.pid"; return 0; }
  for _ in \$(seq 1 300); do
    if ! kill -0 "\$pid" 2>/dev/null; then rm -f "\$dir/mysqld.pid"; return 0; fi
    sleep 0.1
  done
  kill -9 "\$pid" 2>/dev/null || true
  rm -f "\$dir/mysqld.pid"
}
case "\${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  *) echo "usage: \$0 start|stop|restart" >&2; exit 2 ;;
esac
CONTROL
chmod 700 "$dir/control"
"$dir/control" start

password="korvan-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
CREATE DATABASE korvan_test CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER 'korvan'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`korvan\\_%\`.* TO 'korvan'@'127.0.0.1';
SQL

cat >"$dir/odbcinst.ini" <<INI
[MySQL ODBC 5.1 Driver]
Description=MariaDB Connector/ODBC under the name the MySQL back end asks for
Driver=$driver
Threading=0
INI

export ODBCSYSINI="$dir"
export KORVAN_TEST_MARIADB_CONTROL="$dir/control"
export KORVAN_TEST_MYSQL="server=127.0.0.1;port=$port;database=korvan_test;uid=korvan;pwd=$password"
set +e
"$@"
status=$?
set -e
exit $status
