#!/usr/bin/env bash
# Shows one real transfer: a private proftpd on 127.0.0.1 serves a file, and the command-line
# host downloads it through the FileTransfer control. Skipped (with a note) when proftpd is
# missing, the script does not run as root, or the server does not come up within 5 seconds.
# Usage: transfer-demo.sh <build dir>   (CV_REGISTRY_ROOT must hold the registered control)
set -euo pipefail
build=$1

if ! command -v proftpd >/dev/null 2>&1 || [ "$(id -u)" != 0 ]; then
  echo "(no local proftpd to serve a transfer: none shown)"
  exit 0
fi

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=
for _ in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((20000 + RANDOM % 40000))
  if ! listening "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "(no free port for proftpd: no transfer shown)"; exit 0; }

mkdir -p "$dir/home"
printf 'Hello from proftpd through the FileTransfer control.\n' >"$dir/home/hello.txt"
# The password is "demo-pass" (SHA-512 crypt).
printf 'demo:%s:0:0::%s:/bin/sh\n' \
  '$6$cvdemosalt$aeeQmbUELWt09SES0Gdv.yT/aJLxIOOlCdow3fIKIbrrmz2kKD3XLErpWpim5L5XYbQqfLKJPttyMW4honnw./' \
  "$dir/home" >"$dir/ftpd.passwd"
chmod 600 "$dir/ftpd.passwd"
echo 'root:x:0:' >"$dir/ftpd.group"
cat >"$dir/proftpd.conf" <<CONF
ServerType standalone
ServerName "demo"
DefaultServer on
Port $port
DefaultAddress 127.0.0.1
SocketBindTight on
User root
Group root
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog $dir/proftpd.log
AuthOrder mod_auth_file.c
AuthUserFile $dir/ftpd.passwd
AuthGroupFile $dir/ftpd.group
RequireValidShell off
RootLogin on
UseReverseDNS off
UseFtpUsers off
CONF

proftpd -n -q -c "$dir/proftpd.conf" 2>"$dir/stderr.txt" &
pid=$!
for _ in $(seq 50); do
  listening "$port" && break
  sleep 0.1
done
if ! listening "$port"; then
  echo "(proftpd did not come up: no transfer shown)"
  exit 0
fi

"$build/tools/cvhost/cvhost" Corvanetics.FileTransfer \
  "GetFile(\"$dir/copy.txt\", \"ftp://demo:demo-pass@127.0.0.1:$port/hello.txt\")" \
  '?TransferBytes' '?IsConnected'
echo "copy.txt: $(cat "$dir/copy.txt")"
