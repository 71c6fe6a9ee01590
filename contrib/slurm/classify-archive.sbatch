#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
#
# Classifies an archive of recordings with fenwo-ac-stream as a Slurm array
# job, one shard of the file list per array task, then merges the shards.
#
#   find /data/survey-2026 -name '*.wav' > survey.list
#   export FENWO_LIST=$PWD/survey.list FENWO_MODEL=/opt/yamnet/yamnet_v1.tflite \
#          FENWO_OUT=$PWD/survey-out
#   job=$(sbatch --parsable --array=0-63 classify-archive.sbatch)
#   sbatch --array=0 --dependency=afterok:$job classify-archive.sbatch merge
#
# Each task runs shard K/N of the list (K its index in the array, N the
# array's size) with --resume into $FENWO_OUT/shard-K-of-N.jsonl: a task
# that is preempted and requeued, or resubmitted by hand, skips the inputs it
# finished and does the one it was killed in again from its start. The merge
# (an array of one task: this file's own --array line cannot be taken away)
# joins the shards into $FENWO_OUT/merged.jsonl, each input once, sorted by
# input.
#
# Settings, from the environment (sbatch passes it on):
#   FENWO_LIST       the file list, one path per line (find -print), or
#                    NUL-separated with FENWO_LIST_NUL=1 (find -print0);
#                    the same list for every task: the split is computed
#                    from it and the files' sizes, on a shared file system
#   FENWO_MODEL      the YAMNet model (.tflite)
#   FENWO_OUT        the directory of the shards' records and the merge
#   FENWO_CLASS_MAP  the class map (default: fenwo_ac_yamnet_class_map.csv in
#                    the directory the job was submitted from)
#   FENWO_STREAM     the program (default: fenwo-ac-stream on the PATH)
#   FENWO_OPTIONS    more options for every shard, e.g. "--events --summary"
#SBATCH --job-name=fenwo-archive
#SBATCH --array=0-15
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=2
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=fenwo-archive-%A_%a.log
set -euo pipefail

stream=${FENWO_STREAM:-fenwo-ac-stream}
out=${FENWO_OUT:?set FENWO_OUT to the directory of the records}
mkdir -p "$out"

if [ "${1:-shard}" = merge ]; then
  shopt -s nullglob
  shards=("$out"/shard-*-of-*.jsonl)
  if [ ${#shards[@]} -eq 0 ]; then
    echo "classify-archive: no shard-*-of-*.jsonl in $out" >&2
    exit 1
  fi
  # All shards of one split, and all of them there.
  count=${shards[0]##*-of-}
  count=${count%.jsonl}
  for shard in "${shards[@]}"; do
    case $shard in
      *-of-"$count".jsonl) ;;
      *)
        echo "classify-archive: $out holds shards of more than one split ($shard)" >&2
        exit 1
        ;;
    esac
  done
  if [ ${#shards[@]} -ne "$count" ]; then
    echo "classify-archive: $out holds ${#shards[@]} of the $count shards" >&2
    exit 1
  fi
  exec "$stream" --merge "$out/merged.jsonl" "${shards[@]}"
fi

list=${FENWO_LIST:?set FENWO_LIST to the file list}
model=${FENWO_MODEL:?set FENWO_MODEL to the YAMNet model}
index=${SLURM_ARRAY_TASK_ID:?run this as an array job (sbatch --array=0-N)}
count=${SLURM_ARRAY_TASK_COUNT:?run this as an array job (sbatch --array=0-N)}
index=$((index - ${SLURM_ARRAY_TASK_MIN:-0}))
options=()
[ "${FENWO_LIST_NUL:-0}" = 1 ] && options+=(--null)
[ -n "${FENWO_CLASS_MAP:-}" ] && options+=(--class-map "$FENWO_CLASS_MAP")
# shellcheck disable=SC2206  # FENWO_OPTIONS is a list of words
[ -n "${FENWO_OPTIONS:-}" ] && options+=($FENWO_OPTIONS)
exec "$stream" "${options[@]}" --threads "${SLURM_CPUS_PER_TASK:-2}" \
  --files-from "$list" --shard "$index/$count" \
  --output "$out/shard-$index-of-$count.jsonl" --resume "$model"
