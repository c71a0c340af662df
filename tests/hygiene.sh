#!/usr/bin/env bash
# Checks a built library as a host would meet it.
#   hygiene.sh LIBRARY.so EXPORT...     (or LIBRARY.dll, a Windows build's)
# - the dynamic symbol table defines exactly the given exports;
# - it needs libc and at most libm: no C++ runtime, no libgcc_s (a DLL:
#   KERNEL32.dll and msvcrt.dll alone);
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

# A Windows DLL (PE) has no dynamic symbol table, no ELF sections and, being
# stripped, no symbols: its export and import tables say the same, and each
# export's code is found at the address its export table gives.
pe=false
"$objdump" -f "$lib" 2>/dev/null | grep -q 'file format pei-' && pe=true
pe_header() { "$objdump" -p "$lib"; }

expected=$(printf '%s\n' "$@" | sort)
if $pe; then
  exported=$(pe_header | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | sort)
else
  exported=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sort)
fi
[ "$exported" = "$expected" ] || fail "exports differ: got [$(echo $exported)] want [$(echo $expected)]"

if $pe; then
  # KERNEL32 and the system's C runtime, nothing else: no libgcc,
  # libstdc++ or winpthread DLL, no other C runtime.
  needed=$(pe_header | sed -n 's/^\s*DLL Name: //p' | sort)
  for n in $needed; do
    case "$n" in
      KERNEL32.dll | msvcrt.dll) ;;
      *) fail "needs $n" ;;
    esac
  done
else
  needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
  for n in $needed; do
    case "$n" in
      libc.so.6 | libm.so.6) ;;
      *) fail "needs $n" ;;
    esac
  done
  undefined_cxx=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' | grep -E "^(_Z|__cxa|__gxx|_Unwind)" | grep -v "^__cxa_finalize" || true)
  [ -z "$undefined_cxx" ] || fail "uses the C++ runtime: $(echo $undefined_cxx)"
fi

code=$("$objdump" -d --no-show-raw-insn "$lib")
# A disassembler for another CPU prints no instructions, and every check on
# the code below would pass on nothing.
if $pe; then
  echo "$code" | grep -q -E "^ +[0-9a-f]+:\s+ret" || fail "$objdump cannot disassemble it"
else
  echo "$code" | grep -q -E "^[0-9a-f]+ <$1>:" || fail "$objdump cannot disassemble it"
fi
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
# An export's own code: from its symbol to the next one, or in a stripped
# DLL from its address to its first return or tail jump.
export_code() {
  if $pe; then
    local base index rva
    base=$(pe_header | awk '$1 == "ImageBase" {print $2}')
    index=$(pe_header | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      awk -v f="$1" '$NF == f {match($0, /[0-9]+/); print substr($0, RSTART, RLENGTH) + 0}')
    rva=$(pe_header | sed -n '/^Export Address Table -- /,/^$/p' |
      awk -v i="$index" '$0 ~ "^\t\\[ *" i "\\]" {print $(NF - 2)}')
    local start=$((16#$base + 16#$rva))
    "$objdump" -d --no-show-raw-insn --start-address=$start --stop-address=$((start + 4096)) "$lib" |
      awk '/^ +[0-9a-f]+:/ {print} /[[:space:]](ret|jmp)/ {exit}'
  else
    echo "$code" | awk -v f="<$1>:" '$2 == f {on = 1; next} on && /^$/ {exit} on'
  fi
}
for export_name in "$@"; do
  own=$(export_code "$export_name")
  [ -n "$own" ] || fail "no code found for $export_name"
  arithmetic=$(echo "$own" |
    grep -E -i "$arithmetic_x86|$arithmetic_arm|$arithmetic_riscv|$arithmetic_s390x" |
    head -n 3)
  [ -z "$arithmetic" ] || fail "floating-point arithmetic in $export_name itself: $arithmetic"
done

if $pe; then
  # The toolchain's start-up lists the constructors it runs at load in
  # .text, between a word of all ones and a word of zeros; libgcc's frame
  # registration is the one entry it brings itself.  The first such list
  # is the constructors' (the second, the destructors').
  ctor_entries=$("$objdump" -s -j .text "$lib" |
    awk '/^ [0-9a-f]+ / {for (i = 2; i <= 5; ++i) words[n++] = $i}
         END {for (i = 0; i + 1 < n; i += 2) {
                w = words[i] words[i + 1]
                if (!on && w == "ffffffffffffffff") {on = 1; continue}
                if (on && w == "0000000000000000") {print count + 0; exit}
                if (on) ++count
              }}')
  [ -n "$ctor_entries" ] || fail "no constructor list found"
  [ "${ctor_entries:-0}" -le 1 ] || fail "runs $ctor_entries constructors at load"
  [ $status -eq 0 ] && echo "ok: $lib exports $(echo $expected), needs $(echo $needed)"
  exit $status
fi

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
