#!/usr/bin/env bash
# Builds the runtime smoke test against RUNTIME_DIR (from tools/build-runtime.sh)
# with the flags the images use, checks that the linked program has no FPU
# instruction, runs it under qemu-mipsel on a MIPS32r2 core without FPU and
# compares its output.  Exits non-zero on any mismatch.
set -euo pipefail

die() { echo "runtime-smoke: error: $*" >&2; exit 1; }

[[ $# -eq 1 ]] || die "usage: run.sh RUNTIME_DIR"
rt=$1
[[ -f $rt/STAMP ]] || die "'$rt' is not a complete runtime directory (no STAMP); run tools/build-runtime.sh"
here=$(cd "$(dirname "$0")" && pwd)

CROSS=mipsel-linux-gnu-
for t in ${CROSS}gcc:gcc-mipsel-linux-gnu ${CROSS}g++:g++-mipsel-linux-gnu \
         ${CROSS}objdump:binutils-mipsel-linux-gnu qemu-mipsel:qemu-user; do
    command -v "${t%%:*}" >/dev/null || die "'${t%%:*}' not found (install the Debian package ${t#*:})"
done

gccinc=$(${CROSS}gcc -print-file-name=include)
gxxver=$(${CROSS}gcc -dumpversion)
cxxinc=$(dirname "$(${CROSS}gcc -print-libgcc-file-name)")/../../../../mipsel-linux-gnu/include/c++/$gxxver
[[ -f $cxxinc/cstdio ]] || die "libstdc++ headers not found at $cxxinc (install g++-mipsel-linux-gnu)"

m4k="-march=m4k -EL -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding -ffunction-sections -fdata-sections -Os"
warn="-Wall -Wextra -Wshadow -Werror"
cinc="-nostdinc -isystem $rt/include -isystem $gccinc"
cxxincs="-nostdinc -isystem $cxxinc -isystem $cxxinc/mipsel-linux-gnu -isystem $rt/include-cxx
         -isystem $rt/include -isystem $gccinc"

out=$(mktemp -d "${TMPDIR:-/tmp}/runtime-smoke.XXXXXX")
trap 'rm -rf "$out"' EXIT

# shellcheck disable=SC2086
{
    ${CROSS}gcc $m4k -c "$here/start.S" -o "$out/start.o"
    ${CROSS}gcc $m4k $warn $cinc -std=c11 -c "$here/syscalls.c" -o "$out/syscalls.o"
    ${CROSS}g++ $m4k $warn $cxxincs -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
        -fno-use-cxa-atexit -c "$here/main.cpp" -o "$out/main.o"
    ${CROSS}gcc $m4k -nostdlib -nostartfiles -static -no-pie -Wl,-e,_start -Wl,--gc-sections -Wl,--fatal-warnings -u _printf_float \
        "$out/start.o" "$out/main.o" "$out/syscalls.o" \
        -L"$rt/lib" -Wl,--start-group -lc -lm -lsoftfp -lgcc-m4k -Wl,--end-group -o "$out/smoke.elf"
} || die "building the smoke test failed"

fpu=$(${CROSS}objdump -d "$out/smoke.elf" | awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { fn = $0 }
    NF >= 3 {
        m = $3
        if ((m ~ /\./ && m !~ /\.hb$/) || m ~ /^(l|s)(w|d|u)x?c1$/ || m ~ /^(m[ft]h?c1|[ct]fc1|ctc1|bc1(f|t)l?)$/)
            print fn " " m
    }' | sort -u | head -n 20)
[[ -z $fpu ]] || die "FPU instructions in the linked program:"$'\n'"$fpu"

# The 4KEm is the M4K's closest relative qemu knows: MIPS32r2, no FPU, so a
# stray coprocessor-1 instruction would stop the program.
status=0
actual=$(qemu-mipsel -cpu 4KEm "$out/smoke.elf") || status=$?
expected="f=300.562500 frf=14991360 hex=E4C000 neg=-14991360 rem=833760 sqrt=1.414214 len=10"
if [[ $status -ne 0 || $actual != "$expected" ]]; then
    echo "runtime-smoke: FAIL (exit status $status)" >&2
    echo "  expected: $expected" >&2
    echo "  actual:   $actual" >&2
    exit 1
fi
echo "runtime-smoke: ok: $actual"
