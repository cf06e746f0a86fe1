#!/usr/bin/env bash
# Checks that instructions beyond baseline x86-64 appear only in the object
# files built for them, so that the program runs on any x86-64 processor and
# reaches them only where the probes allow. What each kernel's objects may
# hold comes from the table of kernels (LISTER prints it):
#   - baseline: baseline x86-64 (SSE2) only;
#   - sha: SHA, SSSE3 and SSE4.1 in legacy (non-VEX) encoding only, as the
#     SHA probe checks nothing about AVX;
#   - v3: AVX, AVX2 and the rest of x86-64-v3, but no AVX-512 and no SHA;
#   - v4: x86-64-v4, but no SHA;
#   - v4+sha: x86-64-v4 and SHA.
# compress_shani is held to "sha"; every object that no row names, to baseline.
# usage: check_isa_confinement.sh LISTER OBJECT...
set -euo pipefail

lister=$1
shift

beyond_sse2='^(v[a-z0-9]+|sha[a-z0-9]+|pshufb|palignr|pblendw|pblendvb|pmulld|pextr[bdq]|pinsr[bdq]|ptest|pmax[su][bdw]|pmin[su][bdw]|pmovzx[a-z]+|pmovsx[a-z]+|popcnt|lzcnt|tzcnt|rorx|shlx|shrx|sarx|andn|bextr|blsi|blsr|blsmsk|pdep|pext|movbe|crc32|kmov[bwdq]|kortest[bwdq])( |$)'
avx='^(v[a-z0-9]+|kmov[bwdq]|kortest[bwdq])( |$)'
sha='^sha[a-z0-9]+( |$)'
# AVX-512: its mnemonics, opmask registers, zmm and the upper sixteen xmm/ymm.
avx512='^(k[a-z]+[bwdq]|vpternlog[dq]|vpro[lr]v?[dq]|valign[dq]|vpermt2[bwdq]|vpcmpu?[bwdq]|vpcompress[bwdq]|vpexpand[bwdq])( |$)|%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])'

declare -A level=([compress_shani.cpp.o]=sha)
while IFS=$'\t' read -r _name _runs _serves isa objects; do
  for o in $objects; do level[$o.o]=$isa; done
done < <("$lister")

# Mnemonic, then the operands, one instruction a line.
instructions() { objdump -d --no-show-raw-insn "$1" | awk -F'\t' 'NF >= 2 { print $2 }' | sort -u; }

failed=0
for object in "$@"; do
  case "${level[$(basename "$object")]:-baseline}" in
    baseline) forbidden=$beyond_sse2 ;;
    sha) forbidden=$avx ;;
    v3) forbidden="$sha|$avx512" ;;
    v4) forbidden=$sha ;;
    v4+sha) continue ;;
    *) echo "$(basename "$object"): unknown level"; failed=1; continue ;;
  esac
  found=$(instructions "$object" | grep -E "$forbidden" | awk '{ print $1 }' | sort -u || true)
  if [ -n "$found" ]; then
    echo "$(basename "$object"): $(echo "$found" | tr '\n' ' ')"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "$# objects checked"
exit "$failed"
