#!/usr/bin/env bash
# Sync benchmark: the installer's silent mode against `rclone copy` and `aws s3 sync`, all three
# fetching the same releases from local servers, interleaved run by run in one session. Prints
# the medians of wall time, user+sys CPU time and peak RSS with ratios against rclone.
#
# Usage: bench/sync_bench.sh [--installer PATH] [--baseline PATH] [--rounds N] [--cases ABCDERLUN]
#                            [--quick] [--no-curl] [--no-aws] [--servers LIST]
#                            [--large-mib N] [--update-mib N] [--noop-files N,M] [--cap-mib N]
#   --installer PATH  the installer to measure (default: build/vexlora-installer)
#   --baseline PATH   another build of the installer (an earlier commit), run as the tool
#                     "before" beside ours in every case, with its own verdict lines
#   --rounds N        timed runs per tool and case (default 3; env SYNC_BENCH_ROUNDS)
#   --cases ABCDERLUN which cases to run (default all)
#   --quick           one round of scaled-down cases, for trying the script
#   --no-curl         leave out the reference run of four plain curl processes on A and B
#   --no-aws          leave out aws s3 sync on A, B and R (it takes minutes a run on A and B)
#   --servers LIST    where A and B are fetched from, comma-separated (default: all four):
#                     s3-http, s3-https  the S3 test server (signed requests);
#                     nginx-http, nginx-https  nginx serving the release as static files
#                     (anonymous reads; each listing request answered by a page made beforehand)
#                     C, D and R always run against s3-http; E against s3-proxy, the counting
#                     proxy of the S3 test server, over HTTP; L, U and N against nginx over HTTP
#                     (L through nginx-capped: nginx behind a proxy made here that sends each
#                     connection at most --cap-mib MiB a second).
#   --large-mib N     the large file of case L, in MiB (default 2048; quick 256)
#   --update-mib N    the file of case U, in MiB (default 512; quick 64)
#   --noop-files N,M  the two release sizes of case N (default 20000,100000; quick 2000,10000)
#   --cap-mib N       nginx-capped's limit per connection, MiB/s (default 20)
# Env SYNC_BENCH_WORK names the parent of the temporary work folder (default /tmp); the store of
# case A alone takes 1 GiB there, plus 1 GiB for the target folder of the running A.
#
# Each round runs every case, and within a case every tool once, one after the other; the
# starting tool moves on by one each round. Medians: the user and sys columns are medians of
# their own, so they need not add up to the cpu column. server% is the S3 test server's CPU time
# during the run over the run's wall time, all its threads together: its JavaScript runs on one
# thread (about 100 % at most), its file reads on Node's small thread pool.
#
# Over HTTPS every tool trusts the same throwaway authority, made here with openssl: ours through
# VEXLORA_S3_CA_FILE, rclone --ca-cert, aws --ca-bundle, curl --cacert. The S3 test server runs
# its JavaScript on one thread and is the ceiling of A and B; nginx is not, so there the tools
# show their own cost.
#
# Cases: A = 64 files x 16 MiB into an empty folder; B = 3,000 files x 8 KiB in nested folders
# into an empty folder; C = re-sync of B into a folder that is already up to date; D = the same
# for 20,000 files x 1 KiB; E = repair of one 512 MiB file whose first download was killed once
# half of it had arrived (the proxy held back the rest; untimed), then timed: the second run, with
# the object body bytes the proxy served it; R = re-sync of a folder that is up to date with a
# release of D's size after the whole release was published again with identical bytes (each
# object re-uploaded, so it has a new LastModified; untimed): ours must fetch nothing (it checks
# its result line), with its install record ("ours") and without one ("hashed": its record is
# removed before each run, so it hashes each file against its MD5 ETag instead; the time a folder
# installed by an earlier version pays once); L = one large file (2 GiB) and 5 files x 1 MiB into
# an empty folder from nginx-capped, which sends each connection at most 20 MiB/s, as CDNs and
# object stores cap a connection: one transfer per file cannot go faster than the cap (nginx's
# own limit_rate holds per request and lets each request send a second's worth at once, which
# would favour many short requests over few long ones: a proxy here holds each connection to the
# rate with a bucket of 256 KiB instead); U = update
# of a folder holding the previous version of one 512 MiB file (installed by the same tool,
# untimed) to a version with 1 % of its bytes changed in 8 places, same size, listed as newer:
# "served" is the object body bytes nginx sent the tool (its access log), against the file's
# size; N = the no-op of an up-to-date folder of N files x 1 KiB from nginx, at two release
# sizes, for the time and the peak RSS per file (the growth of the peak between the two sizes
# over the files added). Every tool runs four transfers at a time. rclone and
# aws compare by size only; ours compares by size and by the listing's LastModified against the
# file's modification time (no request beyond the listing). Ours and rclone check every download
# against the object's MD5 ETag (rclone after each transfer, by default), aws does not; both
# servers send MD5 ETags (nginx from a table made here), so both tools pay for MD5 on A and B:
#   ours    vexlora-installer --silent --dir DIR (no events file)
#   before  the same for the --baseline build, when given
#   hashed  ours without its install record (case R only)
#   rclone  rclone copy --transfers 4 --size-only (checkers left at rclone's default, 8)
#   aws     /usr/bin/aws s3 sync --size-only, max_concurrent_requests = 4
#   curl4   four curl processes fetching known keys (no listing): what the server can deliver;
#           on L each fetches one quarter of the large file by a Range (into a file of its own)
# On L rclone fetches the large file in 4 streams (--multi-thread-streams 4 above 64 MiB); on U
# it compares size and modification time (no --size-only), as the new version has the old size.
# aws is left out of L, U and N.
# Runs as root or with sudo: it installs rclone, awscli, time, curl, openssl and nginx when they
# are missing and adds the bucket's host name to /etc/hosts, which rclone and the AWS CLI need.
# shellcheck disable=SC2016  # awk programs and column expressions are single-quoted on purpose
set -euo pipefail
cd "$(dirname "$0")/.."

installer=${SYNC_BENCH_INSTALLER:-build/vexlora-installer}
baseline=""
rounds=${SYNC_BENCH_ROUNDS:-3}
cases=ABCDERLUN
quick=0
large_mib="" update_mib="" noop_files="" cap_mib=20
with_curl=1
with_aws=1
servers=s3-http,s3-https,nginx-http,nginx-https
while [ $# -gt 0 ]; do
    case "$1" in
        --installer) installer=$2; shift 2 ;;
        --baseline) baseline=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --cases) cases=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --no-curl) with_curl=0; shift ;;
        --no-aws) with_aws=0; shift ;;
        --servers) servers=$2; shift 2 ;;
        --large-mib) large_mib=$2; shift 2 ;;
        --update-mib) update_mib=$2; shift 2 ;;
        --noop-files) noop_files=$2; shift 2 ;;
        --cap-mib) cap_mib=$2; shift 2 ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '/^# shellcheck/d; $d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
installer=$(realpath "$installer")
[ -x "$installer" ] || { echo "no installer at $installer; build it first" >&2; exit 1; }
if [ -n "$baseline" ]; then
    baseline=$(realpath "$baseline")
    [ -x "$baseline" ] || { echo "no baseline installer at $baseline" >&2; exit 1; }
fi
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a positive number" >&2; exit 2; }
IFS=, read -r -a server_list <<<"$servers"
for server in "${server_list[@]}"; do
    [[ "$server" =~ ^(s3|nginx)-https?$ ]] || { echo "unknown server: $server" >&2; exit 2; }
done

bucket=vexlorapp
region=ru-1
mib=1048576
# Files per case; quick mode scales them down.
if [ "$quick" -eq 1 ]; then
    rounds=1
    a_files=8 b_files=300 d_files=2000 e_size=$((64 * mib))
    : "${large_mib:=256}" "${update_mib:=64}" "${noop_files:=2000,10000}"
else
    a_files=64 b_files=3000 d_files=20000 e_size=$((512 * mib))
    : "${large_mib:=2048}" "${update_mib:=512}" "${noop_files:=20000,100000}"
fi
a_size=$((16 * mib)) b_size=8192 d_size=1024
for number in "$large_mib" "$update_mib" "$cap_mib" ${noop_files/,/ }; do
    [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "sizes need positive numbers: $number" >&2; exit 2; }
done
l_size=$((large_mib * mib)) l_small=5 l_small_size=$mib
u_size=$((update_mib * mib)) u_changes=8
n1_files=${noop_files%,*} n2_files=${noop_files#*,} n_size=1024

# shellcheck source=scripts/packages.sh
source scripts/packages.sh

ensure_packages() {
    install_missing_packages rclone awscli time curl openssl nginx-light
    [ -d node_modules ] || { echo "node_modules is missing: run scripts/setup.sh" >&2; exit 1; }
}

# libcurl resolves every *.localhost name itself; Go's and Python's resolvers read /etc/hosts.
ensure_bucket_host() {
    local host="$bucket.s3.localhost"
    if ! grep -Eq "^[[:space:]]*127\.0\.0\.1([[:space:]].*)?[[:space:]]$host([[:space:]]|\$)" \
        /etc/hosts; then
        echo "127.0.0.1 $host" | sudo_if_needed tee -a /etc/hosts >/dev/null
    fi
}

ensure_packages
ensure_bucket_host

# Nothing from the caller's AWS or installer settings may reach a tool it was not meant for.
unset AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_PROFILE AWS_DEFAULT_PROFILE \
    AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE AWS_ENDPOINT_URL AWS_DEFAULT_REGION AWS_REGION
for name in $(compgen -e VEXLORA_); do unset "$name"; done
# Keys of the local benchmark store only; they guard nothing outside this machine.
key_id=00000000000000000000000000000001
secret=00000000000000000000000000000002

work=$(mktemp -d "${SYNC_BENCH_WORK:-/tmp}/sync-bench.XXXXXX")
started_pids=()
cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runs" "$work/logs" "$work/profile/Desktop" "$work/tls"

# --- The certificate authority ------------------------------------------------------------------

(
    cd "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
        -out ca.pem -days 2 -subj "/CN=sync bench authority"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
        -out server.csr -subj "/CN=s3.localhost"
    echo "subjectAltName=DNS:s3.localhost,DNS:*.s3.localhost" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 \
        -extfile server.ext -out server.pem
) >"$work/logs/openssl" 2>&1 || { cat "$work/logs/openssl" >&2; exit 1; }
ca=$work/tls/ca.pem

# --- The S3 test servers ------------------------------------------------------------------------

# Starts the S3 test server NAME on the store folder (extra arguments: its TLS files) and sets
# port_of[NAME] and pid_of[NAME]. Its standard input stays open on file descriptor FD.
declare -A port_of pid_of
start_test_server() {  # name fd [server arguments...]
    local name=$1 fd=$2 port
    shift 2
    mkfifo "$work/$name.in"
    S3_TEST_ACCESS_KEY_ID=$key_id S3_TEST_SECRET_ACCESS_KEY=$secret NODE_NO_WARNINGS=1 \
        node --openssl-legacy-provider tests/s3/server.js --directory "$work/store" "$@" \
        <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
    pid_of[$name]=$!
    started_pids+=("$!")
    eval "exec $fd>\"\$work/\$name.in\""
    for _ in $(seq 1 150); do
        grep -q '"ready"' "$work/$name.out" 2>/dev/null && break
        kill -0 "${pid_of[$name]}" 2>/dev/null || break
        sleep 0.2
    done
    port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/$name.out" | head -n 1)
    [ -n "$port" ] || { echo "the S3 test server did not start:" >&2; cat "$work/$name.err" >&2; exit 1; }
    port_of[$name]=$port
}
start_test_server s3-http 3
server_pid=${pid_of[s3-http]}
port=${port_of[s3-http]}
endpoint="http://s3.localhost:$port"
# The proxy runs in the server's process: its CPU time is the server's.
port_of[s3-proxy]=$(sed -n 's/.*"proxyPort":\([0-9]*\).*/\1/p' "$work/s3-http.out" | head -n 1)
pid_of[s3-proxy]=$server_pid
answers=1  # lines the seeding server has written so far, counting the ready line

# Sends one command line to the server and waits for its one-line answer.
server_command() {
    echo "$1" >&3
    answers=$((answers + 1))
    while [ "$(wc -l <"$work/s3-http.out")" -lt "$answers" ]; do
        kill -0 "$server_pid" 2>/dev/null || { cat "$work/s3-http.err" >&2; exit 1; }
        sleep 0.2
    done
    tail -n 1 "$work/s3-http.out" | grep -q '"ok":true' \
        || { echo "server: $(tail -n 1 "$work/s3-http.out")" >&2; exit 1; }
}

# Object keys of a release of COUNT files below PREFIX. Tree releases put PER_FOLDER files in
# each folder of a tree with ten subfolders per folder, so that every folder holds files of its
# own: the test server's delimiter listing misses a folder that only holds folders.
release_keys() {  # prefix count per_folder(0: flat)
    awk -v prefix="$1" -v count="$2" -v per_folder="$3" '
        function folder(n) { return n == 0 ? "" : folder(int((n - 1) / 10)) "d" n "/" }
        BEGIN {
            for (i = 0; i < count; i++) {
                if (per_folder == 0) printf "%spart-%03d.bin\n", prefix, i
                else printf "%s%sf%05d.bin\n", prefix, folder(int(i / per_folder)), i
            }
        }'
}

seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { print e - s }'; }
keys_file() { echo "$work/keys-$1"; }
prefix_of() { echo "bench/$1/"; }

seed_case() {  # name count size per_folder
    local name=$1 count=$2 size=$3 per_folder=$4 started
    release_keys "$(prefix_of "$name")" "$count" "$per_folder" >"$(keys_file "$name")"
    awk -v size="$size" '
        BEGIN { printf "{\"op\":\"put\",\"objects\":[" }
        { printf "%s{\"key\":\"%s\",\"size\":%d,\"seed\":%d}", (NR > 1 ? "," : ""), $0, size,
              NR % 251 }
        END { print "]}" }' "$(keys_file "$name")" >"$work/put-$name.json"
    started=$(date +%s.%N)
    server_command "$(cat "$work/put-$name.json")"
    printf 'seeded %-6s %6d objects x %8d bytes in %6.1f s\n' "$name" "$count" "$size" \
        "$(seconds_since "$started")"
}

# Case N runs as N1 and N2, its two release sizes.
want() { [[ "$cases" == *"${1:0:1}"* ]]; }
if want A; then seed_case A "$a_files" "$a_size" 0; fi
if want B || want C; then seed_case B "$b_files" "$b_size" 30; fi
if want D; then seed_case D "$d_files" "$d_size" 40; fi
if want E; then seed_case E 1 "$e_size" 0; fi
if want R; then seed_case R "$d_files" "$d_size" 40; fi

# Case R's republish: every object of R uploaded again with the same bytes. Objects get their
# LastModified to the millisecond, so two seconds later every one is newer than the files that
# carry the previous one by more than the installer's 2 seconds of slack.
republish_r() {
    sleep 2
    server_command "$(cat "$work/put-R.json")"
    sleep 2
}

# --- The other servers -------------------------------------------------------------------------

want_server() { [[ ",$servers," == *",$1,"* ]]; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The same store over HTTPS.
if want_server s3-https; then
    start_test_server s3-https 4 --key "$work/tls/server.key" --cert "$work/tls/server.pem" \
        --ca "$ca"
fi

# nginx serves the objects of A and B as the files of an installed release, and answers each
# listing request (ListObjectsV2 by prefix, delimiter and continuation token) with a page
# written here beforehand, as S3 would: 1000 entries a page, keys in byte order, each with the
# MD5 ETag that S3 gives a single-part upload; nginx sends the same ETag with each object, from a
# table written here too.
# Every object is listed as modified at LAST_MODIFIED (an ISO 8601 time).
write_listings() {  # release last_modified
    python3 - "$work/nginx/lists" "$(keys_file "$1")" "$2" "$bucket" "$work/nginx/objects" \
        "$work/nginx/etags-$1.map" <<'PYTHON'
import hashlib, os, sys
root, keys_file, last_modified, bucket = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
objects, etag_map = sys.argv[5], sys.argv[6]
keys = sorted(line.strip() for line in open(keys_file) if line.strip())
etags, sizes = {}, {}
for key in keys:
    with open(os.path.join(objects, key), "rb") as body:
        etags[key] = '"%s"' % hashlib.file_digest(body, "md5").hexdigest()
    sizes[key] = os.path.getsize(os.path.join(objects, key))
with open(etag_map, "w") as table:
    for key in keys:
        table.write("\"/%s\" '%s';\n" % (key, etags[key]))
prefix = keys[0][: keys[0].index("/", len("bench/")) + 1]

def pages(list_prefix, delimiter, entries):
    # entries: sorted (name, is_folder); one file per page, named by delimiter, prefix, token
    folder = os.path.join(root, "d" + delimiter.replace("/", "%2F"), "p" + list_prefix.replace("/", "%2F"))
    os.makedirs(folder, exist_ok=True)
    chunks = [entries[i : i + 1000] for i in range(0, len(entries), 1000)] or [[]]
    for number, chunk in enumerate(chunks):
        token = "" if number == 0 else "page%d" % number
        more = number + 1 < len(chunks)
        body = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
                "<Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>1000</MaxKeys>" % (bucket, list_prefix, len(chunk)),
                "<IsTruncated>%s</IsTruncated>" % ("true" if more else "false")]
        if delimiter:
            body.append("<Delimiter>%s</Delimiter>" % delimiter)
        if token:
            body.append("<ContinuationToken>%s</ContinuationToken>" % token)
        if more:
            body.append("<NextContinuationToken>page%d</NextContinuationToken>" % (number + 1))
        for name, is_folder in chunk:
            if is_folder:
                body.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % name)
            else:
                body.append("<Contents><Key>%s</Key><LastModified>%s</LastModified>"
                            "<ETag>%s</ETag><Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>"
                            % (name, last_modified, etags[name].replace('"', "&quot;"), sizes[name]))
        body.append("</ListBucketResult>")
        with open(os.path.join(folder, "t%s.xml" % token), "w") as page:
            page.write("".join(body))

pages(prefix, "", [(key, False) for key in keys])
# One directory at a time, as rclone lists: files and subfolders right below each folder.
children = {}
for key in keys:
    parts = key[len(prefix):].split("/")
    for depth in range(len(parts)):
        parent = prefix + "".join(part + "/" for part in parts[:depth])
        child = parent + parts[depth] + ("/" if depth + 1 < len(parts) else "")
        children.setdefault(parent, set()).add((child, depth + 1 < len(parts)))
for parent, entries in children.items():
    pages(parent, "/", sorted(entries))
PYTHON
}

# Pseudo-random bytes, the same for the same seed: a fast cipher's stream over zeros (which ends
# when head has what it needs).
stream_bytes() {  # seed count
    { openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 -in /dev/zero \
          2>/dev/null || true; } | head -c "$2"
}

# The releases of L, U and N are written straight into nginx's folder. U1 is U's previous
# version, U2 the same file with 1 % of its bytes changed, in u_changes places spread over it.
make_nginx_releases() {
    local objects=$work/nginx/objects key i
    if want L; then
        release_keys "$(prefix_of L)" $((l_small + 1)) 0 >"$(keys_file L)"
        mkdir -p "$objects/$(prefix_of L)"
        i=0
        while read -r key; do
            if [ "$i" -eq 0 ]; then stream_bytes 7 "$l_size" >"$objects/$key"
            else stream_bytes $((7 + i)) "$l_small_size" >"$objects/$key"; fi
            i=$((i + 1))
        done <"$(keys_file L)"
        write_listings L 2026-01-01T00:00:00.000Z
    fi
    if want U; then
        local old new change=$((u_size / 100 / u_changes))
        for release in U1 U2; do
            release_keys "$(prefix_of "$release")" 1 0 >"$(keys_file "$release")"
            mkdir -p "$objects/$(prefix_of "$release")"
        done
        old=$objects/$(head -n 1 "$(keys_file U1)")
        new=$objects/$(head -n 1 "$(keys_file U2)")
        stream_bytes 11 "$u_size" >"$old"
        cp "$old" "$new"
        for ((i = 0; i < u_changes; i++)); do
            stream_bytes $((100 + i)) "$change" | dd of="$new" bs=64K iflag=fullblock \
                oflag=seek_bytes seek=$(((2 * i + 1) * (u_size / (2 * u_changes)))) \
                conv=notrunc status=none
        done
        # nginx's Last-Modified, which rclone reads, says what the listing says.
        touch -d 2026-01-01T00:00:00Z "$old"
        touch -d 2026-01-02T00:00:00Z "$new"
        write_listings U1 2026-01-01T00:00:00.000Z
        write_listings U2 2026-01-02T00:00:00.000Z
    fi
    if want N; then
        for release in N1 N2; do
            local count=$n1_files
            [ "$release" = N2 ] && count=$n2_files
            release_keys "$(prefix_of "$release")" "$count" 40 >"$(keys_file "$release")"
            python3 - "$objects" "$(keys_file "$release")" "$n_size" <<'PYTHON'
import os, sys
objects, keys_file, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
for number, key in enumerate(line.strip() for line in open(keys_file)):
    path = os.path.join(objects, key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as body:
        body.write(number.to_bytes(8, "little") * (size // 8))
PYTHON
            write_listings "$release" 2026-01-01T00:00:00.000Z
        done
    fi
}

# The proxy in front of nginx for case L: each connection's answers at most cap_mib MiB a second,
# through a bucket of 256 KiB; what the client sends passes as it is.
start_capping_proxy() {
    local capped_port
    capped_port=$(free_port)
    python3 - "$capped_port" "$nginx_http_port" $((cap_mib * mib)) <<'PYTHON' \
        >"$work/logs/capping-proxy" 2>&1 &
import asyncio, sys, time
listen_port, origin_port, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
bucket = 256 * 1024

async def forward(reader, writer, capped):
    tokens, last = bucket, time.monotonic()
    try:
        while data := await reader.read(64 * 1024):
            if capped:
                now = time.monotonic()
                tokens = min(bucket, tokens + (now - last) * rate) - len(data)
                last = now
                if tokens < 0:
                    await asyncio.sleep(-tokens / rate)
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()

async def serve(client_reader, client_writer):
    try:
        origin_reader, origin_writer = await asyncio.open_connection("127.0.0.1", origin_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(forward(client_reader, origin_writer, False),
                         forward(origin_reader, client_writer, True))

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    print("ready", flush=True)
    await server.serve_forever()

asyncio.run(main())
PYTHON
    pid_of[nginx-capped]=$!
    started_pids+=("$!")
    port_of[nginx-capped]=$capped_port
    for _ in $(seq 1 50); do
        grep -q ready "$work/logs/capping-proxy" && return
        sleep 0.1
    done
    echo "the capping proxy did not start:" >&2
    cat "$work/logs/capping-proxy" >&2
    exit 1
}

nginx_pid=""
if want_server nginx-http || want_server nginx-https || want L || want U || want N; then
    for release in A B; do
        want_server nginx-http || want_server nginx-https || continue
        want "$release" || { [ "$release" = B ] && want C; } || continue
        # The release as our installer puts it down is what nginx serves.
        env "VEXLORA_S3_ENDPOINT=$endpoint" "VEXLORA_S3_REGION=$region" \
            "VEXLORA_S3_BUCKET=$bucket" "VEXLORA_S3_PREFIX=$(prefix_of "$release")" \
            "VEXLORA_S3_ACCESS_KEY_ID=$key_id" "VEXLORA_S3_SECRET_ACCESS_KEY=$secret" \
            "USERPROFILE=$work/profile" "$installer" --silent \
            --dir "$work/nginx/objects/$(prefix_of "$release")" >"$work/logs/nginx-$release" 2>&1 \
            || { cat "$work/logs/nginx-$release" >&2; exit 1; }
        write_listings "$release" 2026-01-01T00:00:00.000Z
    done
    started=$(date +%s.%N)
    make_nginx_releases
    printf 'wrote the releases for nginx in %6.1f s\n' "$(seconds_since "$started")"
    nginx_http_port=$(free_port)
    nginx_https_port=$(free_port)
    nginx_origin_port=$(free_port)
    cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 512; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    etag off;
    types { }
    default_type application/octet-stream;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:tls:1m;
    # Room for a table entry per object; set before the first map, which fixes them.
    map_hash_max_size 65536;
    map_hash_bucket_size 256;
    # A query argument's name with a hyphen cannot be named as \$arg_..., so it is matched here.
    map \$args \$continuation_token {
        "~(^|&)continuation-token=(?<token>[^&]*)" \$token;
        default "";
    }
    map \$uri \$object_etag {
        include $work/nginx/etags-*.map;
        default "";
    }
    # The body bytes of each object answer, for the bytes a tool had served (case U).
    log_format body_bytes '\$body_bytes_sent';
    server {
        listen 127.0.0.1:$nginx_http_port;
        listen 127.0.0.1:$nginx_https_port ssl;
        include $work/nginx/locations.conf;
    }
    # The objects once more, for the requests with If-Match (see locations.conf).
    server {
        listen 127.0.0.1:$nginx_origin_port;
        root $work/nginx/objects;
        location / { add_header ETag \$object_etag; try_files \$uri =404; }
    }
}
EOF
    cat >"$work/nginx/locations.conf" <<EOF
root $work/nginx/objects;
location = / {
    root $work/nginx/lists;
    default_type application/xml;
    try_files "/d\$arg_delimiter/p\$arg_prefix/t\$continuation_token.xml" =404;
}
location / {
    access_log $work/nginx/objects.log body_bytes;
    # nginx compares If-Match with an ETag of its own, which it has none of here (the MD5 ETag is
    # a header added to the answer): such a request is answered by a second pass without the
    # condition, as the objects never change during a run.
    error_page 418 = @unconditional;
    if (\$http_if_match) { return 418; }
    add_header ETag \$object_etag;
    try_files \$uri =404;
}
location @unconditional {
    access_log $work/nginx/objects.log body_bytes;
    proxy_pass http://127.0.0.1:$nginx_origin_port;
    proxy_set_header If-Match "";
    proxy_buffering off;
}
EOF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
        >"$work/logs/nginx" 2>&1 &
    nginx_pid=$!
    started_pids+=("$nginx_pid")
    for _ in $(seq 1 50); do
        curl -s -o /dev/null "http://127.0.0.1:$nginx_http_port/" && break
        sleep 0.1
    done
    pid_of[nginx-http]=$nginx_pid
    pid_of[nginx-https]=$nginx_pid
    port_of[nginx-http]=$nginx_http_port
    port_of[nginx-https]=$nginx_https_port
    if want L; then start_capping_proxy; fi
fi

# --- The tools ----------------------------------------------------------------------------------

signed() { [[ "$1" == s3-* ]]; }
secure() { [[ "$1" == *-https ]]; }
url_of() {  # server
    local scheme=http
    secure "$1" && scheme=https
    echo "$scheme://s3.localhost:${port_of[$1]}"
}

: >"$work/rclone.conf"
rclone_remotes=(s3-http s3-proxy "${server_list[@]}")
if want L; then rclone_remotes+=(nginx-capped); fi
if { want U || want N; } && ! want_server nginx-http; then rclone_remotes+=(nginx-http); fi
for server in "${rclone_remotes[@]}"; do
    {
        echo "[$server]"
        echo "type = s3"
        echo "provider = Other"
        if signed "$server"; then
            echo "access_key_id = $key_id"
            echo "secret_access_key = $secret"
        fi
        echo "endpoint = $(url_of "$server")"
        echo "region = $region"
        echo "force_path_style = false"
        echo "list_version = 2"
        echo
    } >>"$work/rclone.conf"
done
cat >"$work/aws.conf" <<EOF
[default]
region = $region
s3 =
  addressing_style = virtual
  max_concurrent_requests = 4
EOF

# Sets `command` to the command line with which TOOL syncs release RELEASE from SERVER into DIR.
tool_command() {  # tool release dir server
    local tool=$1 prefix dir=$3 server=$4 url
    prefix=$(prefix_of "$2")
    url=$(url_of "$server")
    case "$tool" in
        ours | before | hashed)
            command=(env "VEXLORA_S3_ENDPOINT=$url" "VEXLORA_S3_REGION=$region"
                "VEXLORA_S3_BUCKET=$bucket" "VEXLORA_S3_PREFIX=$prefix" "USERPROFILE=$work/profile")
            if signed "$server"; then
                command+=("VEXLORA_S3_ACCESS_KEY_ID=$key_id" "VEXLORA_S3_SECRET_ACCESS_KEY=$secret")
            fi
            if secure "$server"; then command+=("VEXLORA_S3_CA_FILE=$ca"); fi
            if [ "$tool" = before ]; then command+=("$baseline"); else command+=("$installer"); fi
            command+=(--silent --dir "$dir") ;;
        rclone)
            # rclone refuses to start while AWS_CA_BUNDLE is set.
            command=(env -u AWS_CA_BUNDLE rclone --config "$work/rclone.conf" copy
                "$server:$bucket/$prefix" "$dir" --transfers 4 -q)
            case "$2" in
                L) command+=(--size-only --multi-thread-streams 4 --multi-thread-cutoff 64M) ;;
                U1 | U2) ;;  # the new version has the old size: compared by time too
                *) command+=(--size-only) ;;
            esac
            if secure "$server"; then command+=(--ca-cert "$ca"); fi ;;
        aws)
            command=(env "AWS_CONFIG_FILE=$work/aws.conf" AWS_SHARED_CREDENTIALS_FILE=/dev/null)
            if signed "$server"; then
                command+=("AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=$secret")
            fi
            command+=(/usr/bin/aws s3 sync "s3://$bucket/$prefix" "$dir" --endpoint-url "$url"
                --size-only --only-show-errors --no-progress)
            if ! signed "$server"; then command+=(--no-sign-request); fi
            if secure "$server"; then command+=(--ca-bundle "$ca"); fi ;;
        curl4)
            # Four shares of the known keys, one curl process each, connections kept alive.
            local share
            for share in 0 1 2 3; do
                {
                    if signed "$server"; then
                        echo "user = \"$key_id:$secret\""
                        echo "aws-sigv4 = \"aws:amz:$region:s3\""
                        # An empty body's hash: the test server insists on this header.
                        echo 'header = "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"'
                    fi
                    if secure "$server"; then echo "cacert = \"$ca\""; fi
                    # On L the first key is the large file: a quarter of it for each, by a
                    # Range, into a file of its own (`next` ends the options of the small ones).
                    awk -v share="$share" -v host="${url/:\/\//://$bucket.}/" \
                        -v dir="$dir/" -v cut="${#prefix}" -v ranged="$([ "$2" = L ] && echo 1)" \
                        -v quarter=$((l_size / 4)) 'function get(key, name) {
                            printf "url = \"%s%s\"\noutput = \"%s%s\"\n", host, key, dir, name }
                        ranged && NR == 1 { large = $0; next }
                        NR % 4 == share { get($0, substr($0, cut + 1)) }
                        END { if (ranged) {
                            printf "next\nrange = \"%d-%d\"\n", share * quarter,
                                share * quarter + quarter - 1
                            get(large, substr(large, cut + 1) ".range" share) } }' \
                        "$(keys_file "$2")"
                } >"$work/curl-$share.conf"
            done
            command=(bash -c 'pids=(); for share in 0 1 2 3; do
                    curl -sS --fail --create-dirs -K "$0/curl-$share.conf" & pids+=($!); done
                status=0; for pid in "${pids[@]}"; do wait "$pid" || status=1; done
                exit $status' "$work") ;;
    esac
}

# Checks that DIR holds the release: the same number of files and bytes (on U the very bytes).
check_folder() {  # release dir tool
    local expected_files expected_bytes found
    case "$1" in
        A) expected_files=$a_files expected_bytes=$((a_files * a_size)) ;;
        B) expected_files=$b_files expected_bytes=$((b_files * b_size)) ;;
        D | R) expected_files=$d_files expected_bytes=$((d_files * d_size)) ;;
        E) expected_files=1 expected_bytes=$e_size ;;
        # curl4 keeps the large file's four ranges apart.
        L) expected_files=$((l_small + 1)) expected_bytes=$((l_size + l_small * l_small_size))
           if [ "$3" = curl4 ]; then expected_files=$((l_small + 4)); fi ;;
        U1 | U2) expected_files=1 expected_bytes=$u_size
           local key
           key=$(head -n 1 "$(keys_file "$1")")
           cmp -s "$work/nginx/objects/$key" "$2/${key#"$(prefix_of "$1")"}" \
               || { echo "$2 does not hold $key as published" >&2; return 1; } ;;
        N1) expected_files=$n1_files expected_bytes=$((n1_files * n_size)) ;;
        N2) expected_files=$n2_files expected_bytes=$((n2_files * n_size)) ;;
    esac
    local files=("$2")
    # A killed peer may leave its own temporary file beside the repaired one: only the file counts.
    if [ "$1" = E ]; then files=("$2/$(head -n 1 "$(keys_file E)" | sed "s|^$(prefix_of E)||")"); fi
    # Our install record is not part of the release. (%.0f: mawk prints a %d of 2 GiB or more as
    # 2147483647.)
    found=$(find "${files[@]}" -type f ! -name .vexlora-record -printf '%s\n' | awk '{ n++; s += $1 } END { printf "%d %.0f", n, s }')
    [ "$found" = "$expected_files $expected_bytes" ] \
        || { echo "$2 holds $found (files bytes), expected $expected_files $expected_bytes" >&2
             return 1; }
}

# CPU time SERVER has used so far, in clock ticks, all its threads and nginx's workers together.
server_ticks() {  # server
    local pid=${pid_of[$1]}
    # A worker may end between pgrep and the read: its file is passed over.
    # shellcheck disable=SC2046  # one word per worker
    { cat "/proc/$pid/stat" $(pgrep -P "$pid" | sed 's|.*|/proc/&/stat|') 2>/dev/null || true; } \
        | awk '{ ticks += $14 + $15 } END { print ticks }'
}
clock_ticks=$(getconf CLK_TCK)

# Runs TOOL on RELEASE from SERVER into DIR under /usr/bin/time; appends a result row for CASE.
measure() {  # round case server tool release dir
    local round=$1 case=$2 server_name=$3 tool=$4 release=$5 dir=$6 log load status=0
    local server_before server
    log="$work/logs/$case-$server_name-$tool-$round"
    tool_command "$tool" "$release" "$dir" "$server_name"
    sync
    load=$(cut -d' ' -f1 /proc/loadavg)
    server_before=$(server_ticks "$server_name")
    local log_lines
    log_lines=$(nginx_log_lines)
    /usr/bin/time -f '%e %U %S %M' -o "$log.time" "${command[@]}" >"$log.out" 2>"$log.err" \
        || status=$?
    server=$(awk -v a="$server_before" -v b="$(server_ticks "$server_name")" -v t="$clock_ticks" \
        'BEGIN { print (b - a) / t }')
    if [ "$status" -ne 0 ] || ! check_folder "$release" "$dir" "$tool"; then
        echo "$tool failed on case $case from $server_name (status $status):" >&2
        tail -n 20 "$log.out" "$log.err" >&2
        exit 1
    fi
    if { { [[ "$tool" == ours || "$tool" == before ]] && [[ "$case" == [CDN]* ]]; } \
        || { [[ "$tool" == ours || "$tool" == hashed ]] && [ "$case" = R ]; }; } \
        && ! grep -q '|0|' "$log.out"; then
        echo "$tool fetched files in the no-op case $case: $(cat "$log.out")" >&2
        exit 1
    fi
    read -r wall user sys rss < <(tail -n 1 "$log.time")
    local body_bytes=""
    if [ "$case" = E ]; then body_bytes=$(proxy_object_bytes); fi
    if [ "$case" = U ]; then body_bytes=$(nginx_object_bytes "$log_lines"); fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$case" "$server_name" \
        "$tool" "$wall" "$user" "$sys" "$rss" "$load" "$server" "$body_bytes" \
        | tee -a "$work/results.tsv"
}

# The lines of nginx's log of object answers so far, and the body bytes of those after the first N.
nginx_log_lines() { if [ -f "$work/nginx/objects.log" ]; then wc -l <"$work/nginx/objects.log"; else echo 0; fi; }
nginx_object_bytes() {  # lines
    awk -v skip="$1" 'NR > skip { bytes += $1 } END { printf "%.0f", bytes }' "$work/nginx/objects.log"
}

# Object body bytes the proxy served since it was last asked.
proxy_object_bytes() {
    server_command '{"op":"stats"}'
    tail -n 1 "$work/s3-http.out" | sed -n 's/.*"objectBytes":\([0-9]*\).*/\1/p'
}

# Case E's broken first download: the proxy serves half of the file in all, the tool is killed
# once that half has reached the disk, and the proxy's counters start again.
break_download() {  # tool dir
    local half=$((e_size / 2)) key pid halted=0
    key=$(head -n 1 "$(keys_file E)")
    server_command "{\"op\":\"faults\",\"rules\":[{\"match\":\"$key\",\"action\":\"halt\",\"after\":$half}]}"
    tool_command "$1" E "$2" s3-proxy
    setsid "${command[@]}" >"$work/logs/break-$1.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
        server_command '{"op":"stats"}'
        if tail -n 1 "$work/s3-http.out" | grep -q '"halted":true'; then halted=1; break; fi
        sleep 0.2
    done
    sleep 1  # what the tool still holds in its buffers reaches the disk, or never does
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    server_command '{"op":"faults","rules":[]}'
    proxy_object_bytes >/dev/null
    [ "$halted" -eq 1 ] || { echo "$1: the broken download never got half of the file" >&2; exit 1; }
}

tools_for() {
    local tools=(ours rclone)
    if [ -n "$baseline" ]; then tools+=(before); fi
    if [ "$1" = R ]; then tools+=(hashed); fi
    if [[ "$1" == [CDE] ]] || { [[ "$1" == [ABR] ]] && [ "$with_aws" -eq 1 ]; }; then
        tools+=(aws)
    fi
    if [[ "$1" == [ABL] ]] && [ "$with_curl" -eq 1 ]; then tools+=(curl4); fi
    echo "${tools[@]}"
}
# The tools of a case in the order of round R: each round starts one tool further on, so that no
# tool always runs right after the same neighbour (freed page cache, a server busy writing back).
tools_in_round() {  # case round
    local tools
    read -r -a tools <<<"$(tools_for "$1")"
    local count=${#tools[@]} i
    for ((i = 0; i < count; i++)); do echo "${tools[(i + $2 - 1) % count]}"; done
}
release_of() { case "$1" in C) echo B ;; U) echo U2 ;; *) echo "$1" ;; esac; }
# The one server of the cases that do not vary it.
fixed_server() {
    case "$1" in
        E) echo s3-proxy ;;
        L) echo nginx-capped ;;
        U | N*) echo nginx-http ;;
        *) echo s3-http ;;
    esac
}
servers_for() { if [[ "$1" == [AB] ]]; then echo "${server_list[@]}"; else fixed_server "$1"; fi; }

# Brings DIR up to date with RELEASE by TOOL itself, untimed.
presync() {  # case tool release dir
    tool_command "$2" "$3" "$4" "$(fixed_server "$1")"
    "${command[@]}" >"$work/logs/presync-$1-$2.out" 2>&1 \
        || { echo "$2 failed to pre-sync case $1" >&2
             cat "$work/logs/presync-$1-$2.out" >&2; exit 1; }
    check_folder "$3" "$4" "$2"
}

# C, D, R and N re-sync folders that each tool brought up to date itself beforehand (not timed).
for case in C D R N1 N2; do
    want "$case" || continue
    for tool in $(tools_for "$case"); do
        started=$(date +%s.%N)
        presync "$case" "$tool" "$(release_of "$case")" "$work/synced-$case-$tool"
        printf 'pre-synced %s with %-6s in %6.1f s (first sync, not part of the table)\n' \
            "$case" "$tool" "$(seconds_since "$started")"
    done
done

echo
printf 'round\tcase\tserver\ttool\twall_s\tuser_s\tsys_s\trss_kb\tload1\tserver_cpu_s\tserved_b\n' \
    | tee "$work/results.tsv"
for round in $(seq 1 "$rounds"); do
    for case in A B C D E R L U N1 N2; do
        want "$case" || continue
        if [ "$case" = R ]; then republish_r; fi
        for server in $(servers_for "$case"); do
            for tool in $(tools_in_round "$case" "$round"); do
                if [[ "$case" == [ABELU] ]]; then
                    dir="$work/target-$case-$tool"
                    rm -rf "$dir"
                    mkdir -p "$dir"
                    if [ "$case" = E ]; then break_download "$tool" "$dir"; fi
                    if [ "$case" = U ]; then presync U "$tool" U1 "$dir"; fi
                else
                    dir="$work/synced-$case-$tool"
                    if [ "$tool" = hashed ]; then rm -f "$dir/.vexlora-record"; fi
                fi
                measure "$round" "$case" "$server" "$tool" "$(release_of "$case")" "$dir"
                if [[ "$case" == [ABELU] ]]; then rm -rf "$dir"; fi
            done
        done
    done
done

# --- The table ----------------------------------------------------------------------------------

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Columns of results.tsv: $5 wall, $6 user, $7 sys, $8 peak RSS, $9 load, $10 server CPU,
# $11 object body bytes served (cases E and U).
column_of() {  # case server tool awk-expression
    awk -F'\t' -v c="$1" -v s="$2" -v t="$3" \
        "NR > 1 && \$2 == c && \$3 == s && \$4 == t { print $4 }" "$work/results.tsv" | median
}

echo
echo "Medians of $rounds round(s), $(nproc) processors; 1-minute load average during the runs:" \
    "$(awk -F'\t' 'NR > 1 { if (min == "" || $9 < min) min = $9; if ($9 > max) max = $9 }
                   END { printf "%s to %s", min, max }' "$work/results.tsv")"
printf '%-4s %-12s %-7s %8s %8s %8s %8s %8s %8s %8s %8s %8s %14s\n' case server tool wall_s \
    user_s sys_s cpu_s rss_MiB wall/rc cpu/rc rss/rc server% throughput
for case in A B C D E R L U N1 N2; do
    want "$case" || continue
    for server in $(servers_for "$case"); do
        rclone_wall=$(column_of "$case" "$server" rclone '$5')
        rclone_cpu=$(column_of "$case" "$server" rclone '$6 + $7')
        rclone_rss=$(column_of "$case" "$server" rclone '$8')
        for tool in $(tools_for "$case"); do
            wall=$(column_of "$case" "$server" "$tool" '$5')
            user=$(column_of "$case" "$server" "$tool" '$6')
            sys=$(column_of "$case" "$server" "$tool" '$7')
            cpu=$(column_of "$case" "$server" "$tool" '$6 + $7')
            served=$(column_of "$case" "$server" "$tool" '$10 / $5 * 100')
            rss=$(column_of "$case" "$server" "$tool" '$8')
            case "$case" in
                A) throughput=$(awk -v w="$wall" -v n="$a_files" -v s="$a_size" \
                       'BEGIN { printf "%.0f MB/s", n * s / 1e6 / w }') ;;
                B) throughput=$(awk -v w="$wall" -v n="$b_files" 'BEGIN { printf "%.0f files/s", n / w }') ;;
                E) throughput=$(awk -v b="$(column_of E "$server" "$tool" '$11')" \
                       'BEGIN { printf "%.1f MiB served", b / 1048576 }') ;;
                L) throughput=$(awk -v w="$wall" -v s=$((l_size + l_small * l_small_size)) \
                       'BEGIN { printf "%.0f MB/s", s / 1e6 / w }') ;;
                U) throughput=$(awk -v b="$(column_of U "$server" "$tool" '$11')" -v s="$u_size" \
                       'BEGIN { printf "%.2f%% served", b * 100 / s }') ;;
                N*) throughput=$(awk -v r="$rss" -v n="$([ "$case" = N1 ] && echo "$n1_files" || echo "$n2_files")" \
                       'BEGIN { printf "%.0f B/file", r * 1024 / n }') ;;
                *) throughput="" ;;
            esac
            awk -v c="$case" -v sv="$server" -v t="$tool" -v w="$wall" -v us="$user" -v sy="$sys" \
                -v u="$cpu" -v r="$rss" -v rw="$rclone_wall" -v ru="$rclone_cpu" \
                -v rr="$rclone_rss" -v sc="$served" -v th="$throughput" 'BEGIN {
                    printf "%-4s %-12s %-7s %8.2f %8.2f %8.2f %8.2f %8.1f %8.2f %8.2f %8.2f %8.0f %14s\n",
                        c, sv, t, w, us, sy, u, r / 1024, w / rw, u / ru, r / rr, sc, th }'
        done
    done
done

# The targets for our silent mode.
echo
verdict() {  # label measured limit
    awk -v l="$1" -v m="$2" -v x="$3" 'BEGIN {
        printf "%-34s %8.2f  (target <= %s)  %s\n", l, m, x, m <= x ? "met" : "MISSED" }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
ours_against() {  # case server peer column limit label
    verdict "$1 $2 $6 / $3" \
        "$(ratio "$(column_of "$1" "$2" ours "$4")" "$(column_of "$1" "$2" "$3" "$4")")" "$5"
}
for case in A B C D E; do
    want "$case" || continue
    if [[ "$case" == [CDE] ]] || want_server s3-http; then
        limit=1.0
        [[ "$case" == [AB] ]] && limit=0.75
        ours_against "$case" "$(fixed_server "$case")" rclone '$5' "$limit" wall
    fi
done
if want L; then
    [ "$with_curl" -eq 1 ] && ours_against L nginx-capped curl4 '$5' 1.1 wall
    ours_against L nginx-capped rclone '$5' 1.0 wall
fi
if want U; then
    verdict "U nginx-http served / file size" \
        "$(ratio "$(column_of U nginx-http ours '$11')" "$u_size")" 0.05
fi
if want N; then
    ours_against N2 nginx-http rclone '$5' 0.25 wall
    # What each file adds to the peak: the growth between the two sizes, over the files added.
    for tool in ours rclone; do
        awk -v l="N $tool peak RSS per file added, B" -v a="$(column_of N1 nginx-http "$tool" '$8')" \
            -v b="$(column_of N2 nginx-http "$tool" '$8')" -v n=$((n2_files - n1_files)) \
            -v limit="$([ "$tool" = ours ] && echo 700)" 'BEGIN {
                m = (b - a) * 1024 / n
                if (limit == "") printf "%-34s %8.0f  (for the record)\n", l, m
                else printf "%-34s %8.0f  (target <= %s)  %s\n", l, m, limit, m <= limit ? "met" : "MISSED" }'
    done
fi
if [ -n "$baseline" ]; then
    for case in A B C D E R L U N1 N2; do
        want "$case" || continue
        for server in $(servers_for "$case"); do
            ours_against "$case" "$server" before '$5' 1.1 wall
        done
    done
fi
if want R && want D; then
    # A republish costs what the comparison of an unchanged folder costs, plus restamping.
    for tool in ours hashed; do
        awk -v l="R $tool wall / D ours wall" \
            -v r="$(ratio "$(column_of R s3-http "$tool" '$5')" "$(column_of D s3-http ours '$5')")" \
            'BEGIN { printf "%-34s %8.2f  (for the record)\n", l, r }'
    done
fi
if want E; then
    verdict "E s3-proxy served / file size" "$(ratio "$(column_of E s3-proxy ours '$11')" "$e_size")" 0.55
fi
if want A && want_server s3-http; then
    ours_against A s3-http rclone '$6 + $7' 0.3 cpu
    verdict "A s3-http peak RSS, MiB" \
        "$(awk -v k="$(column_of A s3-http ours '$8')" 'BEGIN { print k / 1024 }')" 16
fi
for server in nginx-http nginx-https; do
    want_server "$server" || continue
    if want B; then
        ours_against B "$server" rclone '$5' 0.6 wall
        [ "$with_curl" -eq 1 ] && ours_against B "$server" curl4 '$5' 1.15 wall
    fi
    if want A && [ "$with_curl" -eq 1 ]; then ours_against A "$server" curl4 '$5' 1.1 wall; fi
    if [ "$server" = nginx-https ]; then
        for case in A B; do
            if want "$case"; then ours_against "$case" "$server" rclone '$6 + $7' 0.5 cpu; fi
        done
    fi
done
