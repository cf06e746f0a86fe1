#!/usr/bin/env bash
# Checks that instructions beyond baseline x86-64 appear only in the object
# files built for them, so that the program runs on any x86-64 processor and
# reaches them only through select_impl:
#   - batch_lanes_v3 / batch_lanes_v4: their own instruction-set levels;
#   - batch_hybrid_v4 / hybrid_rounds_v4: x86-64-v4 and SHA;
#   - compress_shani / batch_shani: SHA, SSSE3 and SSE4.1 in legacy (non-VEX)
#     encoding only, as the SHA probe checks nothing about AVX;
#   - everything else: baseline x86-64 (SSE2) only.
# usage: check_isa_confinement.sh OBJECT...
set -euo pipefail

beyond_sse2='^(v[a-z0-9]+|sha[a-z0-9]+|pshufb|palignr|pblendw|pblendvb|pmulld|pextr[bdq]|pinsr[bdq]|ptest|pmax[su][bdw]|pmin[su][bdw]|pmovzx[a-z]+|pmovsx[a-z]+|popcnt|lzcnt|tzcnt|rorx|shlx|shrx|sarx|andn|bextr|blsi|blsr|blsmsk|pdep|pext|movbe|crc32|kmov[bwdq]|kortest[bwdq])$'
avx='^(v[a-z0-9]+|kmov[bwdq]|kortest[bwdq])$'

mnemonics() { objdump -d --no-show-raw-insn "$1" | awk -F'\t' 'NF >= 2 { split($2, w, " "); print w[1] }' | sort -u; }

failed=0
for object in "$@"; do
  case "$(basename "$object")" in
    batch_lanes_v3.cpp.o | batch_lanes_v4.cpp.o | batch_hybrid_v4.cpp.o | hybrid_rounds_v4.S.o) continue ;;
    compress_shani.cpp.o | batch_shani.cpp.o) forbidden=$avx ;;
    *) forbidden=$beyond_sse2 ;;
  esac
  found=$(mnemonics "$object" | grep -E "$forbidden" || true)
  if [ -n "$found" ]; then
    echo "$(basename "$object"): $(echo "$found" | tr '\n' ' ')"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "$# objects checked"
exit "$failed"
