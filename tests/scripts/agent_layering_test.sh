#!/usr/bin/env bash
# scripts/check-agent-layering.sh: src/agent keeps its stated layering, and
# the check does fail on a small folder that breaks it (an include that runs
# upward, a file no layer lists, a listed name without a file).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../scripts/check-agent-layering.sh"
fixture="$(mktemp -d)"
trap 'rm -rf "$fixture"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The real folder.
if ! out="$(bash "$check" "$here/../../src/agent")"; then fail "src/agent breaks its layering: $out"; fi

# A fixture: low (a), middle (b, c), top (d).
layout() {
  rm -rf "${fixture:?}"/*
  printf '# lowest first\nlow: a\nmiddle: b c\ntop: d\n' > "$fixture/layers.txt"
  printf '#pragma once\n' > "$fixture/a.h"
  printf '#pragma once\n#include "agent/a.h"\n#include "agent/c.h"\n' > "$fixture/b.h"
  printf '#pragma once\n#include "core/error.h"\n' > "$fixture/c.h"
  printf '#include "agent/d.h"\n\n#include "agent/a.h"\n#include "agent/b.h"\n' > "$fixture/d.cpp"
  printf '#pragma once\n' > "$fixture/d.h"
}

# expect <case> <rc> <text the output must hold ("" for none)>
expect() {
  local name="$1" want="$2" text="$3" out rc=0
  out="$(bash "$check" "$fixture")" || rc=$?
  if [[ "$rc" != "$want" ]]; then fail "$name: exit $rc, want $want (output: $out)"; return; fi
  if [[ -n "$text" && "$out" != *"$text"* ]]; then fail "$name: output lacks \"$text\": $out"; fi
  if [[ -z "$text" && -n "$out" ]]; then fail "$name: unexpected output: $out"; fi
}

layout
expect "clean fixture" 0 ""

layout
printf '#include "agent/d.h"\n' >> "$fixture/a.h"
expect "upward include in a header" 1 "a.h: includes agent/d.h (layer top) from layer low"

layout
printf '#include "agent/a.h"\n  #  include "agent/b.h"  // why\n' > "$fixture/a.cpp"
expect "upward include in a source, indented" 1 "a.cpp: includes agent/b.h (layer middle) from layer low"

layout
printf '#pragma once\n' > "$fixture/e.h"
expect "file in no layer" 1 "e.h: in no layer"

layout
printf '#include "agent/zz.h"\n' >> "$fixture/c.h"
expect "include of an unlisted header" 1 "c.h: includes agent/zz.h, which is in no layer"

layout
rm "$fixture/c.h"
expect "listed name without a file" 1 "layers.txt: c has no file"

(( failures == 0 )) || exit 1
echo "agent layering: all cases pass"
