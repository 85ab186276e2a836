#!/usr/bin/env bash
# tests/lib/check_exports.sh MODULE.so NAME [SYMBOL...]: the extension library exports
# exactly ZvInit_NAME and the SYMBOLs its zv_extension() line lists (in EXPORTS or in its
# EXPORTS_FILE); every other symbol it defines must stay local.
set -u
lib=$1
name=$2
shift 2
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
want=$(printf '%s\n' "ZvInit_$name" "$@" | sort -u)
if [ "$syms" != "$want" ]; then
  echo "$lib exports:"
  echo "$syms"
  echo "expected only:"
  echo "$want"
  exit 1
fi
