#!/usr/bin/env bash
# Sync benchmark: the installer's silent mode against `rclone copy` and `aws s3 sync`, all three
# fetching the same releases from one local S3 test server, interleaved run by run in one session.
# Prints the medians of wall time, user+sys CPU time and peak RSS with ratios against rclone.
#
# Usage: bench/sync_bench.sh [--installer PATH] [--rounds N] [--cases ABCDE] [--quick] [--no-curl]
#   --installer PATH  the installer to measure (default: build/vexlora-installer)
#   --rounds N        timed runs per tool and case (default 3; env SYNC_BENCH_ROUNDS)
#   --cases ABCDE     which cases to run (default ABCDE)
#   --quick           one round of scaled-down cases, for trying the script
#   --no-curl         leave out the reference run of four plain curl processes on A and B
# Env SYNC_BENCH_WORK names the parent of the temporary work folder (default /tmp); the store of
# case A alone takes 1 GiB there, plus 1 GiB for the target folder of the running A.
#
# Each round runs every case, and within a case every tool once, one after the other; the
# starting tool moves on by one each round. Medians: the user and sys columns are medians of
# their own, so they need not add up to the cpu column. server% is the S3 test server's CPU time
# during the run over the run's wall time, all its threads together: its JavaScript runs on one
# thread (about 100 % at most), its file reads on Node's small thread pool.
#
# Cases: A = 64 files x 16 MiB into an empty folder; B = 3,000 files x 8 KiB in nested folders
# into an empty folder; C = re-sync of B into a folder that is already up to date; D = the same
# for 20,000 files x 1 KiB; E = repair of one 512 MiB file whose first download was killed once
# half of it had arrived (the test server's proxy held back the rest; untimed), then timed: the
# second run, with the bytes the proxy served it. Every tool compares by size only and runs four
# transfers at a time:
#   ours    vexlora-installer --silent --dir DIR (no events file)
#   rclone  rclone copy --transfers 4 --size-only (checkers left at rclone's default, 8)
#   aws     /usr/bin/aws s3 sync --size-only, max_concurrent_requests = 4
#   curl4   four curl processes fetching known keys (no listing): what the server can deliver
# Runs as root or with sudo: it installs rclone, awscli, time and curl when they are missing and
# adds the bucket's host name to /etc/hosts, which rclone and the AWS CLI need.
# shellcheck disable=SC2016  # awk programs and column expressions are single-quoted on purpose
set -euo pipefail
cd "$(dirname "$0")/.."

installer=${SYNC_BENCH_INSTALLER:-build/vexlora-installer}
rounds=${SYNC_BENCH_ROUNDS:-3}
cases=ABCDE
quick=0
with_curl=1
while [ $# -gt 0 ]; do
    case "$1" in
        --installer) installer=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --cases) cases=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --no-curl) with_curl=0; shift ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '/^# shellcheck/d; $d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
installer=$(realpath "$installer")
[ -x "$installer" ] || { echo "no installer at $installer; build it first" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a positive number" >&2; exit 2; }

bucket=vexlorapp
region=ru-1
mib=1048576
# Files per case; quick mode scales them down.
if [ "$quick" -eq 1 ]; then
    rounds=1
    a_files=8 b_files=300 d_files=2000 e_size=$((64 * mib))
else
    a_files=64 b_files=3000 d_files=20000 e_size=$((512 * mib))
fi
a_size=$((16 * mib)) b_size=8192 d_size=1024

# shellcheck source=scripts/packages.sh
source scripts/packages.sh

ensure_packages() {
    install_missing_packages rclone awscli time curl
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
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runs" "$work/logs" "$work/profile/Desktop"

# --- The S3 test server -------------------------------------------------------------------------

mkfifo "$work/server.in"
S3_TEST_ACCESS_KEY_ID=$key_id S3_TEST_SECRET_ACCESS_KEY=$secret NODE_NO_WARNINGS=1 \
    node --openssl-legacy-provider tests/s3/server.js --directory "$work/store" \
    <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/server.in"  # the server runs while its standard input stays open
answers=1                 # lines the server has written so far, counting the ready line
for _ in $(seq 1 150); do
    grep -q '"ready"' "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.2
done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
[ -n "$port" ] || { echo "the S3 test server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
endpoint="http://s3.localhost:$port"
proxy_port=$(sed -n 's/.*"proxyPort":\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
proxy_endpoint="http://s3.localhost:$proxy_port"

# Sends one command line to the server and waits for its one-line answer.
server_command() {
    echo "$1" >&3
    answers=$((answers + 1))
    while [ "$(wc -l <"$work/server.out")" -lt "$answers" ]; do
        kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
        sleep 0.2
    done
    tail -n 1 "$work/server.out" | grep -q '"ok":true' \
        || { echo "server: $(tail -n 1 "$work/server.out")" >&2; exit 1; }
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

want() { [[ "$cases" == *"$1"* ]]; }
if want A; then seed_case A "$a_files" "$a_size" 0; fi
if want B || want C; then seed_case B "$b_files" "$b_size" 30; fi
if want D; then seed_case D "$d_files" "$d_size" 40; fi
if want E; then seed_case E 1 "$e_size" 0; fi

# --- The tools ----------------------------------------------------------------------------------

cat >"$work/rclone.conf" <<EOF
[bench]
type = s3
provider = Other
access_key_id = $key_id
secret_access_key = $secret
endpoint = $endpoint
region = $region
force_path_style = false

[benchproxy]
type = s3
provider = Other
access_key_id = $key_id
secret_access_key = $secret
endpoint = $proxy_endpoint
region = $region
force_path_style = false
EOF
cat >"$work/aws.conf" <<EOF
[default]
region = $region
s3 =
  addressing_style = virtual
  max_concurrent_requests = 4
EOF

# Sets `command` to the command line with which TOOL syncs release RELEASE into DIR; case E goes
# through the counting proxy.
tool_command() {  # tool release dir
    local tool=$1 prefix dir=$3 endpoint=$endpoint remote=bench
    prefix=$(prefix_of "$2")
    if [ "$2" = E ]; then endpoint=$proxy_endpoint remote=benchproxy; fi
    case "$tool" in
        ours)
            command=(env "VEXLORA_S3_ENDPOINT=$endpoint" "VEXLORA_S3_REGION=$region"
                "VEXLORA_S3_BUCKET=$bucket" "VEXLORA_S3_PREFIX=$prefix"
                "VEXLORA_S3_ACCESS_KEY_ID=$key_id" "VEXLORA_S3_SECRET_ACCESS_KEY=$secret"
                "USERPROFILE=$work/profile" "$installer" --silent --dir "$dir") ;;
        rclone)
            # rclone refuses to start while AWS_CA_BUNDLE is set.
            command=(env -u AWS_CA_BUNDLE rclone --config "$work/rclone.conf" copy
                "$remote:$bucket/$prefix" "$dir" --transfers 4 --size-only -q) ;;
        aws)
            command=(env "AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=$secret"
                "AWS_CONFIG_FILE=$work/aws.conf" AWS_SHARED_CREDENTIALS_FILE=/dev/null
                /usr/bin/aws s3 sync "s3://$bucket/$prefix" "$dir" --endpoint-url "$endpoint"
                --size-only --only-show-errors --no-progress) ;;
        curl4)
            # Four shares of the known keys, one curl process each, connections kept alive.
            local share
            for share in 0 1 2 3; do
                {
                    echo "user = \"$key_id:$secret\""
                    echo "aws-sigv4 = \"aws:amz:$region:s3\""
                    # An empty body's hash: the test server insists on this header.
                    echo 'header = "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"'
                    awk -v share="$share" -v host="http://$bucket.s3.localhost:$port/" \
                        -v dir="$dir/" -v cut="${#prefix}" 'NR % 4 == share {
                            printf "url = \"%s%s\"\noutput = \"%s%s\"\n", host, $0, dir,
                                substr($0, cut + 1) }' "$(keys_file "$2")"
                } >"$work/curl-$share.conf"
            done
            command=(bash -c 'pids=(); for share in 0 1 2 3; do
                    curl -sS --fail --create-dirs -K "$0/curl-$share.conf" & pids+=($!); done
                status=0; for pid in "${pids[@]}"; do wait "$pid" || status=1; done
                exit $status' "$work") ;;
    esac
}

# Checks that DIR holds the release: the same number of files and bytes.
check_folder() {  # release dir
    local expected_files expected_bytes found
    case "$1" in
        A) expected_files=$a_files expected_bytes=$((a_files * a_size)) ;;
        B) expected_files=$b_files expected_bytes=$((b_files * b_size)) ;;
        D) expected_files=$d_files expected_bytes=$((d_files * d_size)) ;;
        E) expected_files=1 expected_bytes=$e_size ;;
    esac
    local files=("$2")
    # A killed peer may leave its own temporary file beside the repaired one: only the file counts.
    if [ "$1" = E ]; then files=("$2/$(head -n 1 "$(keys_file E)" | sed "s|^$(prefix_of E)||")"); fi
    found=$(find "${files[@]}" -type f -printf '%s\n' | awk '{ n++; s += $1 } END { printf "%d %d", n, s }')
    [ "$found" = "$expected_files $expected_bytes" ] \
        || { echo "$2 holds $found (files bytes), expected $expected_files $expected_bytes" >&2
             return 1; }
}

# CPU time the server has used so far, in clock ticks, all its threads together.
server_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
clock_ticks=$(getconf CLK_TCK)

# Runs TOOL on RELEASE into DIR under /usr/bin/time; appends a result row for CASE.
measure() {  # round case tool release dir
    local round=$1 case=$2 tool=$3 release=$4 dir=$5 log load status=0 server_before server
    log="$work/logs/$case-$tool-$round"
    tool_command "$tool" "$release" "$dir"
    sync
    load=$(cut -d' ' -f1 /proc/loadavg)
    server_before=$(server_ticks)
    /usr/bin/time -f '%e %U %S %M' -o "$log.time" "${command[@]}" >"$log.out" 2>"$log.err" \
        || status=$?
    server=$(awk -v a="$server_before" -v b="$(server_ticks)" -v t="$clock_ticks" \
        'BEGIN { print (b - a) / t }')
    if [ "$status" -ne 0 ] || ! check_folder "$release" "$dir"; then
        echo "$tool failed on case $case (status $status):" >&2
        tail -n 20 "$log.out" "$log.err" >&2
        exit 1
    fi
    if [ "$tool" = ours ] && [[ "$case" == [CD] ]] && ! grep -q '|0|' "$log.out"; then
        echo "ours fetched files in the no-op case $case: $(cat "$log.out")" >&2
        exit 1
    fi
    read -r wall user sys rss < <(tail -n 1 "$log.time")
    local served=""
    if [ "$case" = E ]; then served=$(proxy_object_bytes); fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$case" "$tool" "$wall" "$user" \
        "$sys" "$rss" "$load" "$server" "$served" | tee -a "$work/results.tsv"
}

# Object body bytes the proxy served since it was last asked.
proxy_object_bytes() {
    server_command '{"op":"stats"}'
    tail -n 1 "$work/server.out" | sed -n 's/.*"objectBytes":\([0-9]*\).*/\1/p'
}

# Case E's broken first download: the proxy serves half of the file in all, the tool is killed
# once that half has reached the disk, and the proxy's counters start again.
break_download() {  # tool dir
    local half=$((e_size / 2)) key pid halted=0
    key=$(head -n 1 "$(keys_file E)")
    server_command "{\"op\":\"faults\",\"rules\":[{\"match\":\"$key\",\"action\":\"halt\",\"after\":$half}]}"
    tool_command "$1" E "$2"
    setsid "${command[@]}" >"$work/logs/break-$1.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
        server_command '{"op":"stats"}'
        if tail -n 1 "$work/server.out" | grep -q '"halted":true'; then halted=1; break; fi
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
    if [[ "$1" == [AB] ]] && [ "$with_curl" -eq 1 ]; then echo ours rclone aws curl4
    else echo ours rclone aws; fi
}
# The tools of a case in the order of round R: each round starts one tool further on, so that no
# tool always runs right after the same neighbour (freed page cache, a server busy writing back).
tools_in_round() {  # case round
    local tools
    read -r -a tools <<<"$(tools_for "$1")"
    local count=${#tools[@]} i
    for ((i = 0; i < count; i++)); do echo "${tools[(i + $2 - 1) % count]}"; done
}
release_of() { case "$1" in C) echo B ;; *) echo "$1" ;; esac; }

# C and D re-sync folders that each tool brought up to date itself beforehand (not timed).
for case in C D; do
    want "$case" || continue
    for tool in $(tools_for "$case"); do
        dir="$work/synced-$case-$tool"
        tool_command "$tool" "$(release_of "$case")" "$dir"
        started=$(date +%s.%N)
        "${command[@]}" >"$work/logs/presync-$case-$tool.out" 2>&1 \
            || { echo "$tool failed to pre-sync case $case" >&2
                 cat "$work/logs/presync-$case-$tool.out" >&2; exit 1; }
        check_folder "$(release_of "$case")" "$dir"
        printf 'pre-synced %s with %-6s in %6.1f s (first sync, not part of the table)\n' \
            "$case" "$tool" "$(seconds_since "$started")"
    done
done

echo
printf 'round\tcase\ttool\twall_s\tuser_s\tsys_s\trss_kb\tload1\tserver_cpu_s\tserved_b\n' \
    | tee "$work/results.tsv"
for round in $(seq 1 "$rounds"); do
    for case in A B C D E; do
        want "$case" || continue
        for tool in $(tools_in_round "$case" "$round"); do
            if [[ "$case" == [ABE] ]]; then
                dir="$work/target-$case-$tool"
                rm -rf "$dir"
                mkdir -p "$dir"
                if [ "$case" = E ]; then break_download "$tool" "$dir"; fi
            else
                dir="$work/synced-$case-$tool"
            fi
            measure "$round" "$case" "$tool" "$(release_of "$case")" "$dir"
            if [[ "$case" == [ABE] ]]; then rm -rf "$dir"; fi
        done
    done
done

# --- The table ----------------------------------------------------------------------------------

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() {  # case tool awk-expression
    awk -F'\t' -v c="$1" -v t="$2" "NR > 1 && \$2 == c && \$3 == t { print $3 }" \
        "$work/results.tsv" | median
}

echo
echo "Medians of $rounds round(s), $(nproc) processors; 1-minute load average during the runs:" \
    "$(awk -F'\t' 'NR > 1 { if (min == "" || $8 < min) min = $8; if ($8 > max) max = $8 }
                   END { printf "%s to %s", min, max }' "$work/results.tsv")"
printf '%-4s %-7s %8s %8s %8s %8s %8s %8s %8s %8s %8s %14s\n' case tool wall_s user_s sys_s \
    cpu_s rss_MiB wall/rc cpu/rc rss/rc server% throughput
for case in A B C D E; do
    want "$case" || continue
    rclone_wall=$(column_of "$case" rclone '$4')
    rclone_cpu=$(column_of "$case" rclone '$5 + $6')
    rclone_rss=$(column_of "$case" rclone '$7')
    for tool in $(tools_for "$case"); do
        wall=$(column_of "$case" "$tool" '$4')
        user=$(column_of "$case" "$tool" '$5')
        sys=$(column_of "$case" "$tool" '$6')
        cpu=$(column_of "$case" "$tool" '$5 + $6')
        server=$(column_of "$case" "$tool" '$9 / $4 * 100')
        rss=$(column_of "$case" "$tool" '$7')
        case "$case" in
            A) throughput=$(awk -v w="$wall" -v n="$a_files" -v s="$a_size" \
                   'BEGIN { printf "%.0f MB/s", n * s / 1e6 / w }') ;;
            B) throughput=$(awk -v w="$wall" -v n="$b_files" 'BEGIN { printf "%.0f files/s", n / w }') ;;
            E) throughput=$(awk -v b="$(column_of E "$tool" '$10')" \
                   'BEGIN { printf "%.1f MiB served", b / 1048576 }') ;;
            *) throughput="" ;;
        esac
        awk -v c="$case" -v t="$tool" -v w="$wall" -v us="$user" -v sy="$sys" -v u="$cpu" \
            -v r="$rss" -v rw="$rclone_wall" -v ru="$rclone_cpu" -v rr="$rclone_rss" \
            -v sv="$server" -v th="$throughput" 'BEGIN {
                printf "%-4s %-7s %8.2f %8.2f %8.2f %8.2f %8.1f %8.2f %8.2f %8.2f %8.0f %14s\n",
                    c, t, w, us, sy, u, r / 1024, w / rw, u / ru, r / rr, sv, th }'
    done
done

# The targets for our silent mode.
echo
verdict() {  # label measured limit
    awk -v l="$1" -v m="$2" -v x="$3" 'BEGIN {
        printf "%-28s %8.2f  (target <= %s)  %s\n", l, m, x, m <= x ? "met" : "MISSED" }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
for case in A B C D E; do
    want "$case" || continue
    limit=1.0
    [[ "$case" == [AB] ]] && limit=0.75
    verdict "$case wall / rclone" \
        "$(ratio "$(column_of "$case" ours '$4')" "$(column_of "$case" rclone '$4')")" "$limit"
done
if want E; then
    verdict "E served / file size" "$(ratio "$(column_of E ours '$10')" "$e_size")" 0.55
fi
if want A; then
    verdict "A cpu / rclone" \
        "$(ratio "$(column_of A ours '$5 + $6')" "$(column_of A rclone '$5 + $6')")" 0.3
    verdict "A peak RSS, MiB" "$(awk -v k="$(column_of A ours '$7')" 'BEGIN { print k / 1024 }')" 16
fi
