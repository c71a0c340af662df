#!/usr/bin/env bash
# Checks a built library as a host would meet it.
#   hygiene.sh LIBRARY.so EXPORT...
# - the dynamic symbol table defines exactly the given exports;
# - it needs libc and at most libm: no C++ runtime, no libgcc_s;
# - its machine code holds no fused multiply-add (results must round each
#   product and sum on their own), in the mnemonics of any vector unit the
#   unit table may hold: x86 FMA3/FMA4 and AVX-512 (vfmadd..., vfnmsub...),
#   AArch64 scalar and NEON/SVE (fmadd, fnmsub, fmla, fmls), RISC-V
#   (fmadd.d, vfmacc, vfnmsac), s390x (madbr, msdb, vfmadb, wfnmsdb);
# - no export does floating-point arithmetic in its own code;
# - it has no constructors of its own that would run when it is loaded.
# NM, READELF and OBJDUMP name the tools for the library's CPU (a cross
# build's own); the build machine's are the default.
set -u
nm=${NM:-nm}
readelf=${READELF:-readelf}
objdump=${OBJDUMP:-objdump}
lib=$1
shift
status=0
fail() { echo "FAIL: $lib: $*"; status=1; }

expected=$(printf '%s\n' "$@" | sort)
exported=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sort)
[ "$exported" = "$expected" ] || fail "exports differ: got [$(echo $exported)] want [$(echo $expected)]"

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for n in $needed; do
  case "$n" in
    libc.so.6 | libm.so.6) ;;
    *) fail "needs $n" ;;
  esac
done
undefined_cxx=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' | grep -E "^(_Z|__cxa|__gxx|_Unwind)" | grep -v "^__cxa_finalize" || true)
[ -z "$undefined_cxx" ] || fail "uses the C++ runtime: $(echo $undefined_cxx)"

code=$("$objdump" -d --no-show-raw-insn "$lib")
# A disassembler for another CPU prints no instructions, and every check on
# the code below would pass on nothing.
echo "$code" | grep -q -E "^[0-9a-f]+ <$1>:" || fail "$objdump cannot disassemble it"
# x86, AArch64 and RISC-V spell it f...m(add|sub|la|ls|acc|sac)...; s390x
# madb(r)/msdb(r) and the vector vfmadb, wfmsdb, vfnmadb...
fma_x86_arm_riscv='\bv?f(n)?m(add|sub|la|ls|acc|sac)[0-9a-z._]*\b'
fma_s390x='\b(ma|ms)[de]br?\b|\b[vw]fn?m[as][sd]b\b'
fma=$(echo "$code" | grep -E -i "$fma_x86_arm_riscv|$fma_s390x" | head -n 3)
[ -z "$fma" ] || fail "fused multiply-add in the code: $fma"

# Exports that compute do so in a function that they call in the default
# floating-point environment; arithmetic in an export's own code would run in
# whatever environment the caller has set.  Mnemonics of x86-64 (SSE, AVX),
# AArch64, RISC-V and s390x.
arithmetic_x86='\bv?((add|sub|mul|div|min|max|sqrt|round|rcp|rsqrt|hadd|hsub|addsub|dp)(sd|pd|ss|ps)|cmp[a-z]*(sd|pd|ss|ps)|u?comis[sd]|cvt[a-z0-9]*)\b'
arithmetic_arm='\bf(add|sub|mul|div|sqrt|min|max|minnm|maxnm|cmp|cmpe|ccmp|cvt[a-z]*|rint[a-z]?)\b|\b[su]cvtf\b'
arithmetic_riscv='\bf(add|sub|mul|div|sqrt|min|max|eq|lt|le|cvt\.[a-z.]+)\.[sd]\b'
arithmetic_s390x='\b[asmdck]dbr?\b|\bw?f[asmdc]db\b'
for export_name in "$@"; do
  arithmetic=$(echo "$code" | awk -v f="<$export_name>:" '$2 == f {on = 1; next} on && /^$/ {exit} on' |
    grep -E -i "$arithmetic_x86|$arithmetic_arm|$arithmetic_riscv|$arithmetic_s390x" |
    head -n 3)
  [ -z "$arithmetic" ] || fail "floating-point arithmetic in $export_name itself: $arithmetic"
done

ctors=$("$nm" "$lib" 2>/dev/null | grep -E '_GLOBAL__sub_I|_GLOBAL__I_' || true)
[ -z "$ctors" ] || fail "static constructors: $ctors"
# The toolchain's start-up leaves one entry (frame_dummy) in .init_array;
# anything more is ours.
# (Sizes are hexadecimal; mawk, Debian's default awk, cannot convert them.)
init_hex=$("$readelf" -W -S "$lib" | sed -n 's/.*\] \.init_array *[A-Z_]* *[0-9a-f]* [0-9a-f]* \([0-9a-f]*\) .*/\1/p')
init_size=$([ -z "$init_hex" ] || echo $((16#$init_hex)))
[ -z "$init_size" ] || [ "$init_size" -le 8 ] || fail ".init_array holds $init_size bytes"
[ -z "$("$readelf" -W -S "$lib" | awk '$2 == ".ctors"')" ] || fail "has a .ctors section"

[ $status -eq 0 ] && echo "ok: $lib exports $(echo $expected), needs $(echo $needed)"
exit $status
