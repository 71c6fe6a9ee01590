#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where one stage of bench/engine_runner spends its instructions on the
# board's architecture: runs the runner under qemu-arm (Cortex-A7) or, for
# an arm64 build, qemu-aarch64 (Cortex-A53, or the core ARM64_INSNS_CPU
# names, e.g. cortex-a76 for the dot product) with the block-profiling plugin of bench/qemu_tb_profile.c at STAGE and at the stage
# before it, and prints the functions of the difference, most instructions
# first. Shared libraries are named, not split into functions (their
# symbols are not at hand).
#
#   usage: scripts/profile-arm.sh BUILD_DIR MODEL [STAGE [N]]
#
# STAGE: allocate (default; AllocateTensors alone) or invoke (N steady
# Invokes, default 5, against one). Needs cc, nm and python3.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 BUILD_DIR MODEL [allocate|invoke [N]]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
runner=$(cd "$1" && pwd)/bench/engine_runner
model=$2
stage=${3:-allocate}
runs=${4:-5}
[ -x "$runner" ] || { echo "$0: $runner is missing (build the project first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/profile.so" "$root/bench/qemu_tb_profile.c"

case $stage in
  allocate) before=(build) after=(allocate) ;;
  invoke) before=(invoke 1) after=(invoke $((runs + 1))) ;;
  *) echo "$0: unknown stage $stage" >&2; exit 2 ;;
esac
if readelf -hW "$runner" | grep -q 'Machine:.*AArch64'; then
  qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib
    -cpu "${ARM64_INSNS_CPU:-cortex-a53}")
else
  qemu=(qemu-arm -L /usr/arm-linux-gnueabihf -cpu cortex-a7)
fi
run() {  # run OUTPUT ARGS...: the profile of one run, and its memory layout
  local out=$1
  shift
  TB_PROFILE=$out "${qemu[@]}" -plugin "$work/profile.so" \
    -d page -D "$out.pages" "$runner" "$model" "$@" >/dev/null
}
run "$work/before" "${before[@]}"
run "$work/after" "${after[@]}"

python3 - "$runner" "$work/before" "$work/after" "$stage" "$runs" <<'PY'
import bisect, collections, subprocess, sys
runner, before, after, stage, runs = sys.argv[1:6]
# qemu-arm maps the program first: its base is that of the first
# executable region the page log shows.
base = None
for line in open(after + ".pages"):
    parts = line.split()
    if len(parts) == 3 and parts[2] == "r-x" and not parts[0].startswith("ffff"):
        base = int(parts[0].split("-")[0], 16)
        break
text_size = max(int(l.split()[5], 16) for l in subprocess.run(
    ["readelf", "-lW", runner], capture_output=True, text=True).stdout.splitlines()
    if l.split()[:1] == ["LOAD"])
symbols = []
for line in subprocess.run(["nm", "-C", "--defined-only", runner],
                           capture_output=True, text=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[1] in "tTwW" and not parts[2].startswith("$"):
        symbols.append((base + (int(parts[0], 16) & ~1), parts[2]))
symbols.sort()
starts = [s for s, _ in symbols]

def profile(path):
    counts = collections.Counter()
    for line in open(path):
        address, insns, runs_ = line.split()
        address = int(address, 16)
        if base <= address < base + text_size:
            i = bisect.bisect_right(starts, address) - 1
            name = symbols[i][1] if i >= 0 else "?"
        else:
            name = "[shared libraries and the loader]"
        counts[name] += int(insns) * int(runs_)
    return counts

a, b = profile(after), profile(before)
diff = {k: a[k] - b.get(k, 0) for k in a}
scale = int(runs) if stage == "invoke" else 1
total = sum(diff.values())
print(f"{total / scale / 1e6:.3f} M instructions per {'Invoke' if stage == 'invoke' else 'AllocateTensors'}")
for name, n in sorted(diff.items(), key=lambda x: -x[1])[:30]:
    if n <= 0:
        break
    print(f"{n / scale:12.0f}  {100 * n / total:5.1f}%  {name[:110]}")
PY
