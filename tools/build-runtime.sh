#!/usr/bin/env bash
# Builds the target runtime for the PIC32MX470F512H images (MIPS32 M4K,
# little-endian, no FPU) from Debian packages only:
#   - newlib (libc, libm) for mipsel-elf, nano formatted I/O, from newlib-source
#   - GCC's soft-fp routines (float/double arithmetic, compares, conversions)
#     from gcc-12-source, as lib/libsoftfp.a
#   - GCC's 64-bit integer helpers (__udivdi3, __ashldi3, ...) as lib/libgcc-m4k.a
# Debian's cross libgcc.a is hard-float and PIC, so images never link it.
#
# The result lives in a cache directory keyed by the package versions and the
# recipe version below; a second run finds the STAMP and does nothing.
#
# Usage:
#   tools/build-runtime.sh          build if needed; last stdout line = runtime dir
#   tools/build-runtime.sh --dir    print the runtime dir only (no build)
#   tools/build-runtime.sh --check  exit 0 only if the runtime dir is complete
# Cache root: $LINK_RUNTIME_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/lora-link.
#
# Layout of $DIR:
#   include/            newlib headers
#   include-cxx/        features.h for libstdc++'s Linux-configured headers
#   lib/libc.a lib/libm.a lib/libsoftfp.a lib/libgcc-m4k.a
#   STAMP               written last, holds the key
#
# How images use it ($GCCINC = `mipsel-linux-gnu-gcc -print-file-name=include`,
# $CXXINC = /usr/mipsel-linux-gnu/include/c++/12):
#   C:    -march=m4k -EL -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding
#         -nostdinc -isystem $DIR/include -isystem $GCCINC
#   C++:  same, plus -fno-exceptions -fno-rtti, with the include order
#         -nostdinc -isystem $CXXINC -isystem $CXXINC/mipsel-linux-gnu
#         -isystem $DIR/include-cxx -isystem $DIR/include -isystem $GCCINC
#         (libstdc++'s <cstdlib>/<cmath> #include_next the C header, so newlib
#         must come after the C++ directories; -nostdinc keeps glibc's
#         /usr/mipsel-linux-gnu/include out; libstdc++'s bits/os_defines.h
#         wants <features.h>, which include-cxx supplies.)
#   Link: -nostdlib -nostartfiles -static -no-pie -Wl,--gc-sections
#         [-u _printf_float] <objects> -L$DIR/lib
#         -Wl,--start-group -lc -lm -lsoftfp -lgcc-m4k -Wl,--end-group
#         (-Wl,--fatal-warnings also turns a stray hard-float object into an error.)
# Notes for the board code:
#   - newlib for mips*-elf calls the system hooks without underscore (it is
#     built with MISSING_SYSCALL_NAMES): write, read, sbrk, close, lseek, fstat,
#     isatty, kill, getpid, plus _exit; __libc_init_array also calls _init.
#   - Nothing here is gp-relative (-G0; newlib's _impure_ptr is moved out of
#     .sdata), so start-up code need not load $gp.
#   - Nano printf has no %ll: print 64-bit values in pieces or as unsigned long.
set -euo pipefail

# Bump when anything below changes what ends up in the runtime.
RECIPE_VERSION=3

CROSS=mipsel-linux-gnu-
M4K_FLAGS="-march=m4k -EL -msoft-float -mno-abicalls -fno-pic -G0"
TARGET_CFLAGS="-ffreestanding -ffunction-sections -fdata-sections -Os"

# Packages whose versions make up the key: the sources and the cross tools.
KEY_PACKAGES=(newlib-source gcc-12-source gcc-12-mipsel-linux-gnu cpp-12-mipsel-linux-gnu
              binutils-mipsel-linux-gnu)

# Messages go to the original stderr (fd 3), also from inside redirected steps.
exec 3>&2
log() { echo "build-runtime: $*" >&3; }
die() { echo "build-runtime: error: $*" >&3; exit 1; }

usage() {
    cat >&2 <<'EOF'
usage: build-runtime.sh [--dir | --check | --help]
  (no option)  build the runtime if needed, print its directory as the last line
  --dir        print the directory that would be used, build nothing
  --check      exit 0 if the runtime is built and complete, 1 otherwise
EOF
}

mode=build
case $# in
    0) ;;
    1) case $1 in
           --dir) mode=dir ;;
           --check) mode=check ;;
           -h|--help) usage; exit 0 ;;
           *) usage; die "unknown option '$1'" ;;
       esac ;;
    *) usage; die "expected at most one option" ;;
esac

command -v dpkg-query >/dev/null || die "dpkg-query not found: this script needs a Debian system"

pkg_version() {
    local v
    v=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null) || v=
    case $v in
        "installed "*) echo "${v#installed }" ;;
        *) return 1 ;;
    esac
}

key="recipe=$RECIPE_VERSION"
missing=()
for p in "${KEY_PACKAGES[@]}"; do
    if v=$(pkg_version "$p"); then
        key+=" $p=$v"
    else
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    die "missing Debian package(s): ${missing[*]} (install with: apt-get install ${missing[*]})"
fi

hash=$(printf '%s\n' "$key" | sha256sum | cut -c1-16)
if [[ -n ${LINK_RUNTIME_CACHE:-} ]]; then
    root=$LINK_RUNTIME_CACHE
else
    base=${XDG_CACHE_HOME:-}
    if [[ -z $base ]]; then
        [[ -n ${HOME:-} ]] || die "neither LINK_RUNTIME_CACHE, XDG_CACHE_HOME nor HOME is set"
        base=$HOME/.cache
    fi
    root=$base/lora-link
fi
dir=$root/runtime-$hash

complete() {
    [[ -f $dir/STAMP && $(cat "$dir/STAMP") == "$key" ]] || return 1
    local f
    for f in include/stdio.h include-cxx/features.h lib/libc.a lib/libm.a \
             lib/libsoftfp.a lib/libgcc-m4k.a; do
        [[ -e $dir/$f ]] || return 1
    done
}

case $mode in
    dir) echo "$dir"; exit 0 ;;
    check) complete && exit 0; exit 1 ;;
esac

if complete; then
    log "up to date: $dir"
    echo "$dir"
    exit 0
fi

# ---- tools -------------------------------------------------------------------
need_tool() {   # tool package
    command -v "$1" >/dev/null || die "'$1' not found (install the Debian package $2)"
}
need_tool ${CROSS}gcc gcc-mipsel-linux-gnu
need_tool ${CROSS}ar binutils-mipsel-linux-gnu
need_tool ${CROSS}objdump binutils-mipsel-linux-gnu
need_tool gcc gcc            # newlib's top-level configure wants a build compiler
need_tool make make
need_tool tar tar
need_tool xz xz-utils
need_tool flock util-linux
need_tool setsid util-linux

NEWLIB_TARBALL=/usr/src/newlib/newlib-3.3.0.tar.xz
GCC_TARBALL=/usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz
[[ -f $NEWLIB_TARBALL ]] || die "$NEWLIB_TARBALL not found (reinstall the Debian package newlib-source)"
[[ -f $GCC_TARBALL ]] || die "$GCC_TARBALL not found (reinstall the Debian package gcc-12-source)"

GCCINC=$(${CROSS}gcc -print-file-name=include)
[[ -f $GCCINC/stddef.h ]] || die "cannot find GCC's own headers (stddef.h) via ${CROSS}gcc -print-file-name=include"

# make's jobs: $JOBS (make test JOBS=N passes it), else the cores this
# process may use.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 1)}
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || die "JOBS='$jobs' is not a number of jobs (1 .. 9999)"

mkdir -p "$root" 2>/dev/null || die "cannot create cache root $root (set LINK_RUNTIME_CACHE to a writable directory)"
[[ -w $root ]] || die "cache root $root is not writable (set LINK_RUNTIME_CACHE to a writable directory)"

# One builder at a time per cache root; a second one waits and then finds the
# runtime complete.
exec 9>"$root/.lock"
flock 9
if complete; then
    log "up to date: $dir"
    echo "$dir"
    exit 0
fi

# Left-overs of a builder that was killed; no other builder runs while we hold the lock.
rm -rf "$root"/.staging-*

work=$(mktemp -d "${TMPDIR:-/tmp}/lora-link-runtime.XXXXXX")
stage=$(mktemp -d "$root/.staging-$hash.XXXXXX")   # same filesystem as $dir: mv is atomic

# Each long step runs in a process group of its own, so an interrupt stops
# the whole step (make and its compilers) before the temp dirs are removed.
children=()
start_bg() {   # start a step in the background; its pid is in $last_child
    setsid "$@" &
    last_child=$!
    children+=("$last_child")
}
finish_bg() {   # pid: wait for a step; once reaped it is no longer ours to signal
    local rc=0 c kept=()
    wait "$1" || rc=$?
    for c in "${children[@]}"; do
        [[ $c == "$1" ]] || kept+=("$c")
    done
    children=("${kept[@]}")
    return "$rc"
}
run() {
    start_bg "$@"
    finish_bg "$last_child"
}
stop_children() {
    local c
    for c in "${children[@]+"${children[@]}"}"; do
        kill -TERM -- "-$c" 2>/dev/null || true
    done
    wait || true
}
on_signal() {
    log "interrupted"
    exit 130
}
cleanup() {
    stop_children
    rm -rf "$work" "$stage"
}
trap cleanup EXIT
trap on_signal INT TERM HUP

start=$SECONDS
log "building runtime into $dir (key: $key)"

# ---- wrappers: the Linux cross tools as a freestanding mipsel-elf toolchain --
# -nostdinc keeps glibc's headers out; GCC's own (stddef.h, stdarg.h, float.h,
# limits.h) come after newlib's through -idirafter.
mkdir -p "$work/bin"
for t in gcc cc; do
    cat >"$work/bin/mipsel-elf-$t" <<EOF
#!/bin/sh
exec ${CROSS}gcc $M4K_FLAGS -nostdinc "\$@" -idirafter $GCCINC
EOF
    chmod +x "$work/bin/mipsel-elf-$t"
done
for t in ar as ld nm ranlib objdump objcopy readelf strip; do
    ln -s "$(command -v ${CROSS}$t)" "$work/bin/mipsel-elf-$t"
done
export PATH=$work/bin:$PATH

# ---- newlib --------------------------------------------------------------------
# xz is single-threaded: unpack the few libgcc files while newlib builds.
gsrc=$work/gcc-src
mkdir -p "$gsrc"
start_bg tar -xJf "$GCC_TARBALL" -C "$gsrc" --strip-components=1 --wildcards \
    '*/libgcc/soft-fp/*' '*/libgcc/config/mips/sfp-machine.h' \
    '*/libgcc/libgcc2.c' '*/libgcc/libgcc2.h' '*/include/longlong.h'
gcc_tar=$last_child

log "[$((SECONDS - start)) s] unpacking newlib"
mkdir -p "$work/newlib-src"
run tar -xJf "$NEWLIB_TARBALL" -C "$work/newlib-src" --strip-components=1 --exclude='*/libgloss/*'
[[ -x $work/newlib-src/configure && -d $work/newlib-src/newlib ]] \
    || die "unexpected layout of $NEWLIB_TARBALL"

# newlib places _impure_ptr in .sdata on MIPS, which makes every stdio access
# gp-relative even under -G0.  The images never set up $gp, so keep it in
# ordinary data.  (The installed header carries the same change.)
cfg=$work/newlib-src/newlib/libc/include/sys/config.h
grep -qx '#if defined(__mips__) && !defined(__rtems__)' "$cfg" \
    || die "unexpected $cfg: cannot find the MIPS _impure_ptr placement"
sed -i '/^#if defined(__mips__) && !defined(__rtems__)$/,/^#endif$/c\
/* MIPS: _impure_ptr stays out of .sdata, the runtime is built with -G0. */' "$cfg"
! grep -q 'defined(__mips__) && !defined(__rtems__)' "$cfg" || die "could not patch the MIPS _impure_ptr placement in $cfg"

log "[$((SECONDS - start)) s] configuring newlib"
mkdir -p "$work/newlib-build"
cd "$work/newlib-build"
run "$work/newlib-src/configure" \
    --target=mipsel-elf --prefix="$work/newlib-inst" \
    --disable-multilib --disable-nls \
    --disable-newlib-supplied-syscalls \
    --enable-newlib-nano-formatted-io \
    --enable-newlib-nano-malloc \
    --enable-newlib-reent-small \
    --disable-newlib-fvwrite-in-streamio \
    --disable-newlib-wide-orient \
    --disable-newlib-unbuf-stream-opt \
    --enable-lite-exit \
    --enable-newlib-global-atexit \
    CFLAGS_FOR_TARGET="$TARGET_CFLAGS" >configure.log 2>&1 \
    || { tail -n 30 "$work/newlib-build/configure.log" >&2; die "newlib configure failed"; }
cd "$work"

log "[$((SECONDS - start)) s] building newlib (make -j$jobs)"
run make -C "$work/newlib-build" -j"$jobs" all-target-newlib >"$work/newlib-build/make.log" 2>&1 \
    || { tail -n 40 "$work/newlib-build/make.log" >&2; die "newlib build failed"; }
run make -C "$work/newlib-build" install-target-newlib >"$work/newlib-build/install.log" 2>&1 \
    || { tail -n 40 "$work/newlib-build/install.log" >&2; die "newlib install failed"; }

inst=$work/newlib-inst/mipsel-elf
[[ -f $inst/lib/libc.a && -f $inst/lib/libm.a && -f $inst/include/stdio.h ]] \
    || die "newlib install did not produce lib/libc.a, lib/libm.a and include/stdio.h"
mkdir -p "$stage/lib"
cp -a "$inst/include" "$stage/include"
cp "$inst/lib/libc.a" "$inst/lib/libm.a" "$stage/lib/"

# ---- libstdc++ header support ---------------------------------------------------
mkdir -p "$stage/include-cxx"
cat >"$stage/include-cxx/features.h" <<'EOF'
/* libstdc++'s headers were configured for glibc: bits/os_defines.h includes
   <features.h> and tests __GLIBC_PREREQ.  Answer as a recent C library would,
   so libstdc++ uses its own isinf/isnan and keeps gets() undeclared. */
#ifndef LORA_LINK_FEATURES_H
#define LORA_LINK_FEATURES_H
#include <sys/features.h>
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) 1
#endif
#endif
EOF

# ---- GCC soft-fp and integer helpers --------------------------------------------
finish_bg "$gcc_tar" || die "unpacking $GCC_TARBALL failed"
[[ -f $gsrc/libgcc/soft-fp/adddf3.c && -f $gsrc/libgcc/libgcc2.c ]] \
    || die "unexpected layout of $GCC_TARBALL"

# libgcc2.c expects the headers GCC's build generates; for a freestanding
# 32-bit target these are nearly empty.
stub=$work/libgcc-stub
mkdir -p "$stub"
: >"$stub/tconfig.h"
: >"$stub/coretypes.h"
: >"$stub/libgcc_tm.h"
cat >"$stub/tm.h" <<'EOF'
#define UNITS_PER_WORD 4
#define MIN_UNITS_PER_WORD 4
EOF
cat >"$stub/tsystem.h" <<'EOF'
#include <stddef.h>
#include <float.h>
#define abort() __builtin_trap ()
#undef alloca
#define alloca(x) __builtin_alloca (x)
#define gcc_assert(EXPR) ((void) (0 && (EXPR)))
#define gcc_unreachable() (abort ())
EOF

LIBGCC_CFLAGS="$M4K_FLAGS $TARGET_CFLAGS -fbuilding-libgcc -fno-stack-protector \
  -DIN_GCC -DIN_LIBGCC2 -Dinhibit_libc -nostdinc -idirafter $GCCINC \
  -I$stub -I$gsrc/libgcc/config/mips -I$gsrc/libgcc/soft-fp -I$gsrc/libgcc -I$gsrc/include \
  -Wno-missing-prototypes -Wno-type-limits"

softfp_funcs=()
for m in sf df; do
    for f in add sub mul div; do softfp_funcs+=("$f${m}3"); done
    for f in neg eq ge le unord; do softfp_funcs+=("$f${m}2"); done
    for i in si di; do softfp_funcs+=("fix$m$i" "fixuns$m$i" "float$i$m" "floatun$i$m"); done
done
softfp_funcs+=(extendsfdf2 truncdfsf2)

# Each L_xxx macro selects one routine of libgcc2.c.
int_funcs=(muldi3 negdi2 lshrdi3 ashldi3 ashrdi3 cmpdi2 ucmpdi2
           divdi3 moddi3 udivdi3 umoddi3 udivmoddi4 divmoddi4
           clzsi2 clzdi2 ctzsi2 ctzdi2 ffssi2 ffsdi2 clrsbsi2 clrsbdi2 clz
           popcount_tab popcountsi2 popcountdi2 paritysi2 paritydi2 bswapsi2 bswapdi2
           absvsi2 absvdi2 addvsi3 addvdi3 subvsi3 subvdi3 mulvsi3 mulvdi3
           negvsi2 negvdi2 powisf2 powidf2)

log "[$((SECONDS - start)) s] compiling ${#softfp_funcs[@]} soft-fp and ${#int_funcs[@]} integer routines"
mk=$work/libgcc.mk
{
    echo "CC := ${CROSS}gcc"
    echo "CFLAGS := $LIBGCC_CFLAGS"
    # shellcheck disable=SC2016  # $(CC), $< and $@ are make's
    for f in "${softfp_funcs[@]}"; do
        printf 'softfp/%s.o: %s\n\t$(CC) $(CFLAGS) -c $< -o $@\n' "$f" "$gsrc/libgcc/soft-fp/$f.c"
    done
    # shellcheck disable=SC2016
    for f in "${int_funcs[@]}"; do
        printf 'int/_%s.o: %s\n\t$(CC) $(CFLAGS) -DL_%s -c $< -o $@\n' "$f" "$gsrc/libgcc/libgcc2.c" "$f"
    done
    echo "all: $(printf 'softfp/%s.o ' "${softfp_funcs[@]}") $(printf 'int/_%s.o ' "${int_funcs[@]}")"
} >"$mk"
mkdir -p "$work/softfp" "$work/int"
run make -C "$work" -f "$mk" -j"$jobs" all >"$work/libgcc.log" 2>&1 \
    || { tail -n 40 "$work/libgcc.log" >&2; die "compiling the libgcc routines failed"; }
${CROSS}ar rcs "$stage/lib/libsoftfp.a" "$work"/softfp/*.o
${CROSS}ar rcs "$stage/lib/libgcc-m4k.a" "$work"/int/*.o

# ---- checks ----------------------------------------------------------------------
# The M4K has no coprocessor 1: any FPU instruction here would trap on the chip.
log "[$((SECONDS - start)) s] checking for FPU instructions"
fpu=$(for a in "$stage"/lib/*.a; do ${CROSS}objdump -d "$a"; done | awk -F'\t' '
    /^[^ ].*:$/ { fn = $0 }
    NF >= 3 {
        m = $3
        if ((m ~ /\./ && m !~ /\.hb$/) || m ~ /^(l|s)(w|d|u)x?c1$/ || m ~ /^(m[ft]h?c1|[ct]fc1|ctc1|bc1(f|t)l?)$/)
            print fn " " m
    }' | sort -u | head -n 20)
[[ -z $fpu ]] || die "FPU instructions found in the runtime:"$'\n'"$fpu"

# Everything is built with -G0 and without abicalls: no gp-relative or GOT
# relocation may remain, since the images never set up $gp.
gprel=$(for a in "$stage"/lib/*.a; do ${CROSS}objdump -r "$a"; done \
        | grep -E 'R_MIPS_(GPREL16|GPREL32|LITERAL|GOT16|CALL16|GOT_[A-Z]+)' | sort -u | head -n 10 || true)
[[ -z $gprel ]] || die "gp-relative or GOT relocations found in the runtime:"$'\n'"$gprel"

need_symbols() {   # archive symbol...
    local a=$1 defined s
    shift
    defined=$(${CROSS}nm -g --defined-only "$stage/lib/$a" | awk 'NF == 3 { print $3 }')
    for s in "$@"; do
        grep -qx -- "$s" <<<"$defined" || die "$a lacks $s"
    done
}
need_symbols libsoftfp.a __adddf3 __subdf3 __muldf3 __divdf3 __negdf2 __eqdf2 __nedf2 \
    __gtdf2 __gedf2 __ltdf2 __ledf2 __unorddf2 __fixdfsi __fixunsdfsi __fixdfdi __fixunsdfdi \
    __floatsidf __floatunsidf __floatdidf __floatundidf __extendsfdf2 __truncdfsf2 \
    __addsf3 __subsf3 __mulsf3 __divsf3 __negsf2 __eqsf2 __nesf2 __gtsf2 __gesf2 __ltsf2 \
    __lesf2 __unordsf2 __fixsfsi __fixunssfsi __fixsfdi __fixunssfdi __floatsisf \
    __floatunsisf __floatdisf __floatundisf
need_symbols libgcc-m4k.a __udivdi3 __divdi3 __umoddi3 __moddi3 __udivmoddi4 __ashldi3 \
    __ashrdi3 __lshrdi3 __muldi3 __clzsi2 __ctzsi2 __clzdi2 __ctzdi2 __popcountsi2 \
    __bswapsi2 __bswapdi2 __cmpdi2 __ucmpdi2 __powidf2

# ---- publish -----------------------------------------------------------------------
printf '%s\n' "$key" >"$stage/STAMP"
chmod 755 "$stage"
rm -rf "$dir"
mv -T "$stage" "$dir"
log "done in $((SECONDS - start)) s: $dir"
echo "$dir"
