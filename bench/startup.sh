#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of goodrecord beside /bin/true (the floor: a process that does
# nothing) and coreutils printf printing the same line (what a shell user would
# reach for instead). Prints figures; fails only when it cannot measure.
#
# Usage: bench/startup.sh [path/to/goodrecord]
# Linux only: it needs valgrind, strace and readelf. Wall time needs
# hyperfine, taken from HYPERFINE or else PATH; without it (or with HYPERFINE
# set empty) that column shows "-".
set -euo pipefail

die() {
    echo "startup.sh: $*" >&2
    exit 1
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prog=${1:-$root/build/release/goodrecord}
[[ -x $prog ]] || die "no program at $prog; build it with: cmake --workflow --preset release"
true_bin=/bin/true
[[ -x $true_bin ]] || die "no $true_bin"
# The coreutils program, not the shell builtin.
printf_bin=$(type -P printf) || die "no printf program on PATH"
for tool in valgrind strace readelf; do
    command -v "$tool" >/dev/null || die "needs $tool (Debian packages: valgrind, strace, binutils)"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

line='GoodRecord Size: 48 bytes\n'
names=(goodrecord true printf)
bins=("$prog" "$true_bin" "$printf_bin")
# Runs program number $1 under the command that follows, output discarded.
run() {
    local args=()
    [[ ${names[$1]} != printf ]] || args=("$line")
    "${@:2}" "${bins[$1]}" "${args[@]}" </dev/null >/dev/null
}

# Instructions from exec to exit: a count, so repeatable on a busy machine.
instructions() {
    run "$1" valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" 2>"$tmp/callgrind.log" ||
        die "callgrind failed on ${names[$1]}: $(tail -n 3 "$tmp/callgrind.log")"
    sed -n 's/.*Collected : \([0-9][0-9]*\).*/\1/p' "$tmp/callgrind.log"
}

# "calls bytes" of write(2), summed over the process and any children.
writes() {
    run "$1" strace -f -qq -e trace=write -o "$tmp/strace.out" || die "strace failed on ${names[$1]}"
    awk '/write\(/ { n++; if (match($0, /= [0-9]+$/)) b += substr($0, RSTART + 2) }
         END { print n + 0, b + 0 }' "$tmp/strace.out"
}

needed() {
    readelf -d "$1" | awk '/\(NEEDED\)/ { gsub(/[][]/, "", $NF); printf "%s%s", sep, $NF; sep = "," }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

ins=() calls=() bytes=() libs=() wall=()
for i in 0 1 2; do
    ins[i]=$(instructions "$i")
    [[ -n ${ins[i]} ]] || die "no instruction count for ${names[$i]}"
    counts=$(writes "$i")
    calls[i]=${counts% *}
    bytes[i]=${counts#* }
    libs[i]=$(needed "${bins[i]}")
done

hyperfine=${HYPERFINE-$(command -v hyperfine || true)}
wall_note=
if [[ -n $hyperfine ]]; then
    "$hyperfine" -N --style none --warmup 50 --min-runs 500 --export-csv "$tmp/hyperfine.csv" \
        -- "$prog" "$true_bin" "$printf_bin '$line'" >/dev/null 2>"$tmp/hyperfine.log" ||
        die "hyperfine failed: $(tail -n 3 "$tmp/hyperfine.log")"
    # Columns: command,mean,stddev,median,...; rows in the order given.
    mapfile -t wall < <(awk -F, 'NR > 1 { print $2 }' "$tmp/hyperfine.csv")
else
    wall_note="wall time: skipped, no hyperfine (Debian package hyperfine)"
fi

printf '%-11s %13s %8s %7s %6s %10s %8s  %s\n' \
    program instructions "x true" writes bytes "wall (us)" "x true" NEEDED
for i in 0 1 2; do
    if ((${#wall[@]} == 3)); then
        w=$(awk -v s="${wall[i]}" 'BEGIN { printf "%.0f", s * 1e6 }')
        wr=$(ratio "${wall[i]}" "${wall[1]}")
    else
        w=-
        wr=-
    fi
    printf '%-11s %13s %8s %7s %6s %10s %8s  %s\n' "${names[i]}" "${ins[i]}" \
        "$(ratio "${ins[i]}" "${ins[1]}")" "${calls[i]}" "${bytes[i]}" "$w" "$wr" "${libs[i]}"
done
[[ -z $wall_note ]] || echo "$wall_note"
# Paths inside the checkout are shown relative to it, as they read anywhere.
shown=${prog#"$root"/}
echo "programs: $shown, $true_bin, $printf_bin '$line' (run directly, not through env)"
