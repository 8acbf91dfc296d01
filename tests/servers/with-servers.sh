#!/usr/bin/env bash
# with-servers.sh COMMAND [ARGS...]
#
# Starts throw-away test servers on 127.0.0.1 (free ports, folders under one mktemp -d root), runs COMMAND
# with their addresses in the environment, then stops every server by the pid recorded here and removes the
# root. Exits with COMMAND's exit code.
#
# Servers and the variables COMMAND sees:
#   MariaDB     VN_TEST_MYSQL_HOST VN_TEST_MYSQL_PORT VN_TEST_MYSQL_USER VN_TEST_MYSQL_PASSWORD
#               VN_TEST_MYSQL_DATABASE
#   PostgreSQL  VN_TEST_PG_HOST VN_TEST_PG_PORT VN_TEST_PG_USER VN_TEST_PG_PASSWORD VN_TEST_PG_DATABASE
#   PostgreSQL  VN_TEST_PG_TLS_PORT VN_TEST_PG_TLS_CA (a second cluster on the same host, same user, password
#   over TLS    and database, that takes logins over TLS only; its certificate names DNS:localhost and
#               IP:::1 alone and comes from a CA made for the run, whose certificate file is VN_TEST_PG_TLS_CA)
#   Redis       VN_TEST_REDIS_HOST VN_TEST_REDIS_PORT                    (no password)
#               VN_TEST_REDIS_AUTH_PORT VN_TEST_REDIS_AUTH_PASSWORD      (same host, requirepass)
#   SOCKS5      VN_TEST_SOCKS5_HOST VN_TEST_SOCKS5_PORT                  (no auth)
#               VN_TEST_SOCKS5_AUTH_PORT VN_TEST_SOCKS5_AUTH_USER VN_TEST_SOCKS5_AUTH_PASSWORD
#   RabbitMQ    VN_TEST_RABBITMQ_HOST VN_TEST_RABBITMQ_PORT (management API) VN_TEST_RABBITMQ_USER
#               VN_TEST_RABBITMQ_PASSWORD (an administrator; guest/guest stays)
#
# A server whose programs are missing is left out with a warning (its variables stay unset, so its tests
# skip); with CI=true that is an error instead. Settings: VN_SERVERS_START_TIMEOUT (seconds, default 60),
# VN_RABBITMQ_START_TIMEOUT (default 180), VN_PG_BIN (default /usr/lib/postgresql/15/bin), VN_SERVERS_KEEP=1 keeps the root folder for a post-mortem.

# Functions here are reached through traps and a setsid'd bash, which shellcheck cannot follow.
# shellcheck disable=SC2317

set -u
set -o pipefail

readonly PROG=with-servers
readonly HOST=127.0.0.1
readonly DB_NAME=vn_test
readonly MYSQL_USER=root MYSQL_PASSWORD=vn-test-mysql-pw
readonly PG_USER=postgres PG_PASSWORD=vn-test-pg-pw
readonly REDIS_PASSWORD=vn-test-redis-pw
readonly SOCKS_USER=vn-socks-user SOCKS_PASSWORD=vn-socks-pw
readonly RABBITMQ_USER=vn-test-admin RABBITMQ_PASSWORD=vn-test-rabbitmq-pw
readonly RABBITMQ_BIN=${VN_RABBITMQ_BIN:-/usr/lib/rabbitmq/bin}
readonly START_TIMEOUT=${VN_SERVERS_START_TIMEOUT:-60}
readonly STOP_TIMEOUT=15
readonly RABBITMQ_START_TIMEOUT=${VN_RABBITMQ_START_TIMEOUT:-180}
readonly PG_BIN=${VN_PG_BIN:-/usr/lib/postgresql/15/bin}
readonly ALL_SERVERS=(rabbitmq mariadb postgres postgres_tls redis redis_auth socks5 socks5_auth)

say() { printf '%s: %s\n' "$PROG" "$*" >&2; }

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

IN_CI=false
[[ "${CI:-}" == "true" ]] && IN_CI=true
IS_ROOT=false
[[ $EUID -eq 0 ]] && IS_ROOT=true
PATH="$PATH:/usr/sbin:/sbin"
PY=$(command -v python3 || true)
[[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3

# Become a child subreaper (kept across exec): helper processes orphaned by a server or a set-up job are
# then re-parented to this script, which reaps them, instead of to a container's PID 1, which may never.
if [[ -z ${VN_SERVERS_REAPER:-} && -n $PY ]]; then
  export VN_SERVERS_REAPER=1
  exec "$PY" -c 'import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
os.execv(sys.argv[1], sys.argv[1:])' "$BASH" "$0" "$@"
fi
unset VN_SERVERS_REAPER

T_START=$(date +%s.%N)
elapsed() { awk -v a="$T_START" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# ---------------------------------------------------------------------------------------------------------
# State. PID is the process this script started (and reaps); PREP_PID a setsid'd set-up job (own group).
declare -A PORT=() PID=() PREP_PID=() STATE=() TRIES=() LOGF=()
ROOT=""
CMD_PID=""
CLEANED=false

# ---------------------------------------------------------------------------------------------------------
# Free ports. Binding port 0 lets the kernel choose; ports handed out in this run are never reused, and a
# server that still loses the race ("in use") is restarted on a fresh port.
declare -A USED_PORT=()
PREPICKED=()
prepick_ports() { # N: one python call for the first round, all sockets held at once so they differ
  [[ -n $PY ]] || return 0
  read -r -a PREPICKED < <("$PY" -c 'import socket, sys
ss = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))' "$1") || PREPICKED=()
}
pick_port() { # sets PICKED; runs in this shell so the bookkeeping sticks
  local p
  PICKED=""
  while [[ ${#PREPICKED[@]} -gt 0 ]]; do
    p=${PREPICKED[0]}
    PREPICKED=("${PREPICKED[@]:1}")
    [[ $p =~ ^[0-9]+$ && -z ${USED_PORT[$p]:-} ]] && { USED_PORT[$p]=1; PICKED=$p; return 0; }
  done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if [[ -n $PY ]]; then
      p=$("$PY" -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()') || p=""
    else
      p=$((20000 + RANDOM % 30000))
      ss -Htan "( sport = :$p )" 2>/dev/null | grep -q . && p=""
    fi
    if [[ $p =~ ^[0-9]+$ && -z ${USED_PORT[$p]:-} ]]; then
      USED_PORT[$p]=1
      PICKED=$p
      return 0
    fi
  done
  return 1
}

# ---------------------------------------------------------------------------------------------------------
# Which servers can run here.
have() { command -v "$1" >/dev/null 2>&1; }
missing_for() {
  case $1 in
    mariadb)
      local b
      for b in mariadbd mariadb-install-db mariadb; do
        have "$b" || { echo "$b (package mariadb-server)"; return; }
      done ;;
    postgres | postgres_tls)
      local b
      for b in initdb postgres psql; do
        [[ -x $PG_BIN/$b ]] || { echo "$PG_BIN/$b (package postgresql)"; return; }
      done
      if [[ $1 == postgres_tls ]]; then have openssl || { echo "openssl (package openssl)"; return; }; fi
      if $IS_ROOT; then
        have runuser || { echo "runuser (package util-linux)"; return; }
        id -u postgres >/dev/null 2>&1 || { echo "user postgres (package postgresql)"; return; }
      fi ;;
    redis | redis_auth)
      have redis-server || { echo "redis-server (package redis-server)"; return; }
      have redis-cli || { echo "redis-cli (package redis-tools)"; return; } ;;
    socks5 | socks5_auth)
      have microsocks || { echo "microsocks (package microsocks)"; return; } ;;
    rabbitmq)
      [[ -x $RABBITMQ_BIN/rabbitmq-server ]] || { echo "$RABBITMQ_BIN/rabbitmq-server (package rabbitmq-server)"; return; }
      have epmd || { echo "epmd (package erlang-base)"; return; }
      [[ -n $PY ]] || { echo "python3 (package python3)"; return; } ;;
  esac
}

label() {
  case $1 in
    mariadb) echo "MariaDB" ;;
    postgres) echo "PostgreSQL" ;;
    postgres_tls) echo "PostgreSQL (TLS)" ;;
    redis) echo "Redis" ;;
    redis_auth) echo "Redis (password)" ;;
    socks5) echo "SOCKS5 proxy" ;;
    socks5_auth) echo "SOCKS5 proxy (user/password)" ;;
    rabbitmq) echo "RabbitMQ" ;;
    rabbitmq_epmd) echo "RabbitMQ's epmd" ;;
  esac
}

# ---------------------------------------------------------------------------------------------------------
# Stopping. Every process is addressed by the pid recorded when it was started.
alive() { kill -0 -- "$1" 2>/dev/null; } # a pid, or -pgid for a whole process group

# The postmaster runs under runuser; its pid comes from postmaster.pid and is only trusted if runuser is
# really its parent (a stale file must never make us signal an unrelated process).
postmaster_pid() { # RUNUSER_PID NAME
  local runuser_pid=$1 pm ppid
  pm=$(head -n 1 "$ROOT/$2/data/postmaster.pid" 2>/dev/null) || return 1
  [[ $pm =~ ^[0-9]+$ ]] || return 1
  [[ $pm == "$runuser_pid" ]] && { echo "$pm"; return 0; }
  ppid=$(awk '{ print $4 }' "/proc/$pm/stat" 2>/dev/null) || return 1
  [[ $ppid == "$runuser_pid" ]] && echo "$pm"
}

stop_server() {
  local name=$1 pid=${PID[$1]:-} pm
  [[ -n $pid ]] && alive "$pid" || return 0
  if [[ $name == postgres* ]] && pm=$(postmaster_pid "$pid" "$name"); then
    kill -INT "$pm" 2>/dev/null # fast shutdown: ends the backends too
  else
    kill -TERM "$pid" 2>/dev/null
  fi
}

wait_gone() { # wait_gone SECONDS PID... ; returns 1 if some are still alive
  local deadline=$((SECONDS + $1)) p left
  shift
  while :; do
    left=0
    for p in "$@"; do alive "$p" && left=1; done
    [[ $left == 0 ]] && return 0
    [[ $SECONDS -ge $deadline ]] && return 1
    sleep 0.05
  done
}

cleanup() {
  $CLEANED && return
  CLEANED=true
  local name p pids=()
  if [[ -n $CMD_PID ]] && alive "$CMD_PID"; then
    kill -TERM "$CMD_PID" 2>/dev/null
    wait_gone 10 "$CMD_PID" || kill -KILL "$CMD_PID" 2>/dev/null
  fi
  for name in "${!PREP_PID[@]}"; do
    p=${PREP_PID[$name]}
    # The whole group, so that nothing the job started outlives it.
    alive "-$p" && { kill -TERM -- "-$p" 2>/dev/null; pids+=("-$p"); }
  done
  for name in "${!PID[@]}"; do
    stop_server "$name"
    pids+=("${PID[$name]}")
  done
  if [[ ${#pids[@]} -gt 0 ]] && ! wait_gone "$STOP_TIMEOUT" "${pids[@]}"; then
    for name in "${!PREP_PID[@]}"; do kill -KILL -- "-${PREP_PID[$name]}" 2>/dev/null; done
    for name in "${!PID[@]}"; do
      p=${PID[$name]}
      alive "$p" || continue
      say "$(label "$name") did not stop within ${STOP_TIMEOUT} s; killing pid $p"
      if [[ $name == postgres* ]] && pm=$(postmaster_pid "$p" "$name"); then kill -KILL "$pm" 2>/dev/null; fi
      kill -KILL "$p" 2>/dev/null
    done
  fi
  wait 2>/dev/null
  if [[ -n $ROOT && -d $ROOT ]]; then
    if [[ "${VN_SERVERS_KEEP:-}" == 1 ]]; then say "kept $ROOT"; else rm -rf -- "$ROOT"; fi
  fi
}

on_signal() {
  trap - INT TERM HUP
  say "interrupted by SIG$1; stopping servers"
  cleanup
  exit "$2"
}
trap cleanup EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

# ---------------------------------------------------------------------------------------------------------
# Set-up jobs (slow: data folders), run in parallel in their own process group; each writes its exit code
# to DIR/prep.rc when done.
prep_mariadb() { # DIR
  local dir=$1
  mkdir -p "$dir/tmp"
  cat >"$dir/init.sql" <<EOF
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'$HOST' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$MYSQL_USER'@'$HOST' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\`;
EOF
  local user=()
  $IS_ROOT && user=(--user=root)
  mariadb-install-db --no-defaults --datadir="$dir/data" "${user[@]}" --skip-test-db \
    --auth-root-authentication-method=socket >"$dir/prep.log" 2>&1
  echo $? >"$dir/prep.rc"
}

as_pg() { # runs a command as the postgres user when we are root
  if $IS_ROOT; then runuser -u postgres -- "$@"; else "$@"; fi
}

prep_postgres() { # DIR [tls]
  local dir=$1 tls=${2:-} rc
  cd / || return 1 # the postgres user may not be allowed into our working folder
  printf '%s\n' "$PG_PASSWORD" >"$dir/pwfile"
  $IS_ROOT && chown postgres: "$dir/pwfile"
  {
    { [[ -z $tls ]] || make_pg_certs "$dir"; } &&
    as_pg "$PG_BIN/initdb" -D "$dir/data" -U "$PG_USER" --auth-local=trust --auth-host=scram-sha-256 \
      --pwfile="$dir/pwfile" -E UTF8 --locale=C.UTF-8 -N --no-instructions &&
      # Logins from 127.0.0.2 too: a test's own proxy binds there to show which way a session came.
      echo "host all all 127.0.0.2/32 scram-sha-256" >>"$dir/data/pg_hba.conf" &&
      # The TLS cluster takes no login in clear.
      { [[ -z $tls ]] || as_pg sed -i 's/^host /hostssl /' "$dir/data/pg_hba.conf"; } &&
      echo "CREATE DATABASE $DB_NAME" | as_pg "$PG_BIN/postgres" --single -D "$dir/data" -c fsync=off postgres
  } >"$dir/prep.log" 2>&1
  rc=$?
  rm -f "$dir/pwfile"
  echo "$rc" >"$dir/prep.rc"
}
prep_postgres_tls() { prep_postgres "$1" tls; }

make_pg_certs() { # DIR: a CA of this run (its key dropped at once) and the server's key and certificate
  (cd "$1" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vn-test-pg-ca \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost,IP:::1\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile server.ext &&
    rm -f ca.key server.csr && chmod 600 server.key &&
    { ! $IS_ROOT || chown postgres: server.key server.pem; })
}

start_prep() { # NAME
  local name=$1 dir=$ROOT/$1
  mkdir -p "$dir"
  if [[ $name == postgres* ]] && $IS_ROOT; then chown postgres: "$dir" && chmod 700 "$dir"; fi
  LOGF[$name]=$dir/prep.log
  # setsid gives the job its own process group so an interrupt can stop all of it by that id.
  setsid bash -c "$(declare -p HOST DB_NAME MYSQL_USER MYSQL_PASSWORD PG_USER PG_PASSWORD PG_BIN IS_ROOT)
$(declare -f prep_mariadb prep_postgres prep_postgres_tls make_pg_certs as_pg)
prep_$name \"\$1\"" _ "$dir" </dev/null >/dev/null 2>&1 &
  PREP_PID[$name]=$!
  STATE[$name]=prep
}

# ---------------------------------------------------------------------------------------------------------
# Launching. Each server runs in the foreground of its own background job, so its pid is $! and this
# script reaps it.
launch() { # NAME
  local name=$1 dir=$ROOT/$1 port
  pick_port || { say "no free port found"; return 1; }
  port=$PICKED
  PORT[$name]=$port
  TRIES[$name]=$((${TRIES[$name]:-0} + 1))
  mkdir -p "$dir"
  LOGF[$name]=$dir/server.log
  case $name in
    mariadb)
      local user=()
      $IS_ROOT && user=(--user=root)
      mariadbd --no-defaults --datadir="$dir/data" "${user[@]}" --port="$port" --bind-address="$HOST" \
        --socket="$dir/sock" --pid-file="$dir/mariadbd.pid" --tmpdir="$dir/tmp" --init-file="$dir/init.sql" \
        --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
        --skip-log-bin --performance-schema=OFF --innodb-buffer-pool-size=64M \
        --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
        </dev/null >"$dir/server.log" 2>&1 &
      ;;
    postgres | postgres_tls)
      local cmd=("$PG_BIN/postgres" -D "$dir/data" -p "$port" -k "$dir" -c listen_addresses="$HOST"
        -c fsync=off -c full_page_writes=off -c synchronous_commit=off)
      [[ $name == postgres_tls ]] &&
        cmd+=(-c ssl=on -c ssl_cert_file="$dir/server.pem" -c ssl_key_file="$dir/server.key" -c shared_buffers=16MB)
      $IS_ROOT && cmd=(runuser -u postgres -- "${cmd[@]}")
      # exec keeps $! the pid of runuser (or of postgres itself when not root).
      (cd / && exec "${cmd[@]}" </dev/null >"$dir/server.log" 2>&1) &
      ;;
    redis)
      redis-server --port "$port" --bind "$HOST" --save '' --appendonly no --dir "$dir" \
        </dev/null >"$dir/server.log" 2>&1 &
      ;;
    redis_auth)
      redis-server --port "$port" --bind "$HOST" --save '' --appendonly no --dir "$dir" \
        --requirepass "$REDIS_PASSWORD" </dev/null >"$dir/server.log" 2>&1 &
      ;;
    socks5)
      microsocks -i "$HOST" -p "$port" </dev/null >"$dir/server.log" 2>&1 &
      ;;
    socks5_auth)
      microsocks -i "$HOST" -p "$port" -u "$SOCKS_USER" -P "$SOCKS_PASSWORD" \
        </dev/null >"$dir/server.log" 2>&1 &
      ;;
    rabbitmq)
      launch_rabbitmq "$dir" "$port" || return 1
      ;;
  esac
  PID[$name]=$!
  STATE[$name]=starting
}

# RabbitMQ without an init system or its su'ing wrapper: its own epmd on a free port, then the broker in
# the foreground, everything it writes (cookie, database, logs) inside DIR. The management API listens on
# PORT; the users come from a definitions file (guest stays, plus an administrator of our own).
launch_rabbitmq() { # DIR PORT
  local dir=$1 port=$2 epmd_port node_port dist_port
  pick_port || return 1
  epmd_port=$PICKED
  pick_port || return 1
  node_port=$PICKED
  pick_port || return 1
  dist_port=$PICKED
  mkdir -p "$dir/mnesia" "$dir/log"
  : >"$dir/empty.env"
  # What `rabbitmq-plugins enable --offline rabbitmq_management` writes, without its 2 s start.
  echo '[rabbitmq_management].' >"$dir/enabled_plugins"
  "$PY" -c 'import base64, hashlib, json, os, sys
def pw(p):
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + p.encode()).digest()).decode()
out, users = sys.argv[1], sys.argv[2:]
pairs = [(users[i], users[i + 1]) for i in range(0, len(users), 2)]
defs = {"users": [{"name": u, "password_hash": pw(p), "hashing_algorithm": "rabbit_password_hashing_sha256",
                   "tags": ["administrator"]} for u, p in pairs],
        "vhosts": [{"name": "/"}],
        "permissions": [{"user": u, "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}
                        for u, _ in pairs]}
open(out, "w").write(json.dumps(defs))' "$dir/definitions.json" guest guest "$RABBITMQ_USER" "$RABBITMQ_PASSWORD" ||
    return 1
  printf '%s\n' "management.tcp.ip = $HOST" "management.tcp.port = $port" \
    "load_definitions = $dir/definitions.json" >"$dir/rabbitmq.conf"
  epmd -port "$epmd_port" -address "$HOST" </dev/null >"$dir/epmd.log" 2>&1 &
  PID[rabbitmq_epmd]=$!
  env HOME="$dir" ERL_EPMD_PORT="$epmd_port" RABBITMQ_CONF_ENV_FILE="$dir/empty.env" \
    RABBITMQ_NODENAME=vn-test@localhost RABBITMQ_NODE_IP_ADDRESS="$HOST" RABBITMQ_NODE_PORT="$node_port" \
    RABBITMQ_DIST_PORT="$dist_port" RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
    RABBITMQ_PID_FILE="$dir/rabbit.pid" RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="+sbwt none +sbwtdcpu none +sbwtdio none" \
    "$RABBITMQ_BIN/rabbitmq-server" </dev/null >"$dir/server.log" 2>&1 &
}

# True once the server answers a real request with the credentials we export. Bounded, as a stranger on
# the port may accept the connection and never answer.
answers() { # NAME
  local name=$1 port=${PORT[$1]} t=(timeout -k 1 3)
  case $name in
    mariadb)
      MYSQL_PWD=$MYSQL_PASSWORD "${t[@]}" mariadb --no-defaults --protocol=TCP -h "$HOST" -P "$port" \
        -u "$MYSQL_USER" --connect-timeout=2 -N -e 'SELECT 1' "$DB_NAME" >/dev/null 2>&1 ;;
    postgres)
      PGPASSWORD=$PG_PASSWORD PGCONNECT_TIMEOUT=2 "${t[@]}" "$PG_BIN/psql" -X -q -h "$HOST" -p "$port" \
        -U "$PG_USER" -d "$DB_NAME" -Atc 'SELECT 1' >/dev/null 2>&1 ;;
    postgres_tls) # verified: the CA's chain and the name the certificate carries
      PGPASSWORD=$PG_PASSWORD PGCONNECT_TIMEOUT=2 "${t[@]}" "$PG_BIN/psql" -X -q -U "$PG_USER" -Atc 'SELECT 1' \
        "host=localhost hostaddr=$HOST port=$port dbname=$DB_NAME sslmode=verify-full sslrootcert=$ROOT/$name/ca.pem" \
        >/dev/null 2>&1 ;;
    redis)
      [[ $("${t[@]}" redis-cli -h "$HOST" -p "$port" ping 2>/dev/null) == PONG ]] ;;
    redis_auth) # password through the environment, not the command line
      [[ $(REDISCLI_AUTH=$REDIS_PASSWORD "${t[@]}" redis-cli -h "$HOST" -p "$port" ping 2>/dev/null) \
        == PONG ]] ;;
    socks5 | socks5_auth)
      # shellcheck disable=SC2016 # expanded by the inner bash
      "${t[@]}" bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$HOST" "$port" 2>/dev/null ;;
    rabbitmq) # the administrator's overview: the API is up and the definitions are loaded
      "${t[@]}" "$PY" -c 'import base64, sys, urllib.request
r = urllib.request.Request("http://%s:%s/api/overview" % (sys.argv[1], sys.argv[2]))
r.add_header("Authorization", "Basic " + base64.b64encode(sys.argv[3].encode()).decode())
sys.exit(0 if b"rabbitmq_version" in urllib.request.urlopen(r, timeout=2).read() else 1)' \
        "$HOST" "$port" "$RABBITMQ_USER:$RABBITMQ_PASSWORD" >/dev/null 2>&1 ;;
  esac
}

tail_log() { # NAME
  local f=${LOGF[$1]:-}
  if [[ -n $f && -s $f ]]; then
    echo "    --- last lines of $f ---" >&2
    tail -n 20 "$f" | sed 's/^/    /' >&2
  else
    echo "    (no log output)" >&2
  fi
}

fail_server() { # NAME REASON
  STATE[$1]=failed
  say "error: $(label "$1") $2"
  tail_log "$1"
}

# ---------------------------------------------------------------------------------------------------------
ENABLED=()
missing_any=false
for name in "${ALL_SERVERS[@]}"; do
  what=$(missing_for "$name")
  if [[ -z $what ]]; then
    ENABLED+=("$name")
  elif $IN_CI; then
    say "error: $(label "$name") cannot start: $what not found (CI=true requires every server)"
    missing_any=true
  else
    say "warning: $(label "$name") not started: $what not found; its tests will be skipped"
  fi
done
$missing_any && exit 1

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vn-servers.XXXXXX") || { say "error: mktemp failed"; exit 1; }
chmod 711 "$ROOT" # lets the postgres user reach its own folder inside
prepick_ports "${#ENABLED[@]}"

for name in "${ENABLED[@]}"; do
  case $name in
    mariadb | postgres | postgres_tls) start_prep "$name" ;;
    *) launch "$name" || fail_server "$name" "could not be launched" ;;
  esac
done

deadline=$((SECONDS + START_TIMEOUT))
while :; do
  pending=0
  for name in "${ENABLED[@]}"; do
    case ${STATE[$name]:-} in
      prep)
        pending=1
        rc_file=$ROOT/$name/prep.rc
        if [[ -s $rc_file ]]; then
          if [[ $(<"$rc_file") == 0 ]]; then
            launch "$name" || fail_server "$name" "could not be launched"
          else
            fail_server "$name" "set-up of its data folder failed"
          fi
        elif ! alive "${PREP_PID[$name]}"; then
          fail_server "$name" "set-up of its data folder ended without a result"
        fi
        ;;
      starting)
        pending=1
        if ! alive "${PID[$name]}"; then
          # Lost the port to someone else between picking and binding: try a fresh one.
          if grep -qi 'in use' "${LOGF[$name]}" 2>/dev/null && [[ ${TRIES[$name]} -lt 3 ]]; then
            mv -f "${LOGF[$name]}" "${LOGF[$name]}.${TRIES[$name]}"
            launch "$name" || fail_server "$name" "could not be launched"
          else
            fail_server "$name" "exited during start-up (port ${PORT[$name]})"
          fi
        elif answers "$name" && alive "${PID[$name]}"; then # still ours: not a stranger on a stolen port
          STATE[$name]=ready
          say "$(label "$name") ready on $HOST:${PORT[$name]} ($(elapsed) s)"
        fi
        ;;
    esac
  done
  [[ $pending == 0 ]] && break
  if [[ $SECONDS -ge $deadline ]]; then
    late=0
    for name in "${ENABLED[@]}"; do
      case ${STATE[$name]:-} in
        prep | starting)
          # The Erlang broker boots slowly on a busy machine: it gets its own, longer bound.
          if [[ $name == rabbitmq && $SECONDS -lt $((deadline - START_TIMEOUT + RABBITMQ_START_TIMEOUT)) ]]; then
            late=1
            continue
          fi
          fail_server "$name" "did not answer within ${START_TIMEOUT} s (port ${PORT[$name]:-none})" ;;
      esac
    done
    [[ $late == 0 ]] && break
  fi
  sleep 0.05
done

for name in "${ENABLED[@]}"; do
  [[ ${STATE[$name]} == ready ]] || { say "error: not all servers started; nothing was run"; exit 1; }
done

ready() { [[ ${STATE[$1]:-} == ready ]]; }
if ready mariadb; then
  export VN_TEST_MYSQL_HOST=$HOST VN_TEST_MYSQL_PORT=${PORT[mariadb]} VN_TEST_MYSQL_USER=$MYSQL_USER \
    VN_TEST_MYSQL_PASSWORD=$MYSQL_PASSWORD VN_TEST_MYSQL_DATABASE=$DB_NAME
fi
if ready postgres; then
  export VN_TEST_PG_HOST=$HOST VN_TEST_PG_PORT=${PORT[postgres]} VN_TEST_PG_USER=$PG_USER \
    VN_TEST_PG_PASSWORD=$PG_PASSWORD VN_TEST_PG_DATABASE=$DB_NAME
fi
if ready postgres_tls; then
  export VN_TEST_PG_TLS_PORT=${PORT[postgres_tls]} VN_TEST_PG_TLS_CA=$ROOT/postgres_tls/ca.pem
fi
if ready redis; then
  export VN_TEST_REDIS_HOST=$HOST VN_TEST_REDIS_PORT=${PORT[redis]}
fi
if ready redis_auth; then
  export VN_TEST_REDIS_HOST=$HOST VN_TEST_REDIS_AUTH_PORT=${PORT[redis_auth]} \
    VN_TEST_REDIS_AUTH_PASSWORD=$REDIS_PASSWORD
fi
if ready socks5; then
  export VN_TEST_SOCKS5_HOST=$HOST VN_TEST_SOCKS5_PORT=${PORT[socks5]}
fi
if ready rabbitmq; then
  export VN_TEST_RABBITMQ_HOST=$HOST VN_TEST_RABBITMQ_PORT=${PORT[rabbitmq]} VN_TEST_RABBITMQ_USER=$RABBITMQ_USER \
    VN_TEST_RABBITMQ_PASSWORD=$RABBITMQ_PASSWORD
fi
if ready socks5_auth; then
  export VN_TEST_SOCKS5_HOST=$HOST VN_TEST_SOCKS5_AUTH_PORT=${PORT[socks5_auth]} \
    VN_TEST_SOCKS5_AUTH_USER=$SOCKS_USER VN_TEST_SOCKS5_AUTH_PASSWORD=$SOCKS_PASSWORD
fi

# COMMAND runs as a background job so a TERM sent to this script is handled at once (bash defers traps
# while a foreground child runs); its stdin is passed on explicitly.
"$@" <&0 &
CMD_PID=$!
wait "$CMD_PID"
rc=$?
CMD_PID=""
exit "$rc"
