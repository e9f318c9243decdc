#!/usr/bin/env bash
# Checks the includes of src/agent against the layers stated in its
# layers.txt: a file may include "agent/<x>.h" only for an x in its own layer
# or a lower one. Also fails on a source or header that no layer lists, and on
# a listed name without a file (the list must stay true).
#
#   scripts/check-agent-layering.sh [folder]   (default: src/agent beside this script)
#
# Prints one line per fault ("<file>: includes agent/<x>.h (layer <a>) from
# layer <b>") and exits 1 when there is any; exit 0 and nothing printed
# when the folder keeps its layering.
set -euo pipefail

dir="${1:-$(dirname "$0")/../src/agent}"
list="$dir/layers.txt"
if [[ ! -f "$list" ]]; then
  echo "check-agent-layering: no layers.txt in $dir" >&2
  exit 2
fi

declare -A layerOf=()
declare -a layerNames=()
n=0
while IFS= read -r line || [[ -n "$line" ]]; do
  line="${line%%#*}"
  [[ "$line" =~ ^[[:space:]]*$ ]] && continue
  if [[ ! "$line" =~ ^[[:space:]]*([A-Za-z0-9_-]+):(.*)$ ]]; then
    echo "$list: not a layer line: $line" >&2
    exit 2
  fi
  layerNames[n]="${BASH_REMATCH[1]}"
  for f in ${BASH_REMATCH[2]}; do
    if [[ -n "${layerOf[$f]+x}" ]]; then
      echo "$list: $f is listed twice" >&2
      exit 2
    fi
    layerOf[$f]=$n
  done
  n=$((n + 1))
done < "$list"

faults=0
shopt -s nullglob
for path in "$dir"/*.h "$dir"/*.cpp; do
  file="$(basename "$path")"
  name="${file%.*}"
  if [[ -z "${layerOf[$name]+x}" ]]; then
    echo "$file: in no layer of layers.txt"
    faults=$((faults + 1))
    continue
  fi
  own=${layerOf[$name]}
  while IFS= read -r inc; do
    target="${inc%.h}"
    if [[ -z "${layerOf[$target]+x}" ]]; then
      echo "$file: includes agent/$inc, which is in no layer"
      faults=$((faults + 1))
    elif (( layerOf[$target] > own )); then
      echo "$file: includes agent/$inc (layer ${layerNames[${layerOf[$target]}]}) from layer ${layerNames[$own]}"
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"agent\/\([^"]*\)".*/\1/p' "$path")
done
for name in "${!layerOf[@]}"; do
  if [[ ! -f "$dir/$name.h" && ! -f "$dir/$name.cpp" ]]; then
    echo "layers.txt: $name has no file"
    faults=$((faults + 1))
  fi
done

(( faults == 0 )) || exit 1
