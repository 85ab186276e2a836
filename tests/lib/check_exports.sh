#!/usr/bin/env bash
# tests/lib/check_exports.sh MODULE.so NAME [LIST]: the extension library exports exactly
# one defined dynamic symbol, ZvInit_NAME, besides the names of LIST (one a line, "#"
# lines are comments) when it is given; every other symbol it defines must stay local.
set -u
lib=$1
name=$2
list=${3:-}
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
want=$( { echo "ZvInit_$name"; [ -n "$list" ] && grep -v '^#' "$list"; } | sort -u)
if [ "$syms" != "$want" ]; then
  echo "$lib exports:"
  echo "$syms"
  echo "expected:"
  echo "$want"
  exit 1
fi
