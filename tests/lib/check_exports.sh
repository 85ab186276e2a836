#!/usr/bin/env bash
# tests/lib/check_exports.sh MODULE.so NAME: the extension library exports exactly one
# defined dynamic symbol, ZvInit_NAME; every other symbol it defines must stay local.
set -u
lib=$1
name=$2
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
if [ "$syms" != "ZvInit_$name" ]; then
  echo "$lib exports:"
  echo "$syms"
  echo "expected only ZvInit_$name"
  exit 1
fi
