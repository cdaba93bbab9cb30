#!/bin/sh
# Runs every libFuzzer target of a fuzz build for SECONDS each, JOBS targets
# at a time (make fuzz), from the source tree's top:
#   sh fuzz/run-targets.sh BUILD_DIR SECONDS [JOBS]
# Every target runs, whatever another one found; the run ends with one line
# per target (ok or failed) and fails when one did. A target's own environment
# (criticals made fatal, say) comes from its "// env:" line. Each target grows
# its corpus in fuzz/out/<target>; an input that crashed, leaked or ran out of
# time is kept in fuzz/out/findings, named after its target. With more than
# one job at a time a target's output goes to fuzz/out/logs/<target>.log.
set -u

if [ "${1:-}" = --one ]; then
    # One target: BUILD_DIR SECONDS LOG NAME; its result goes to
    # fuzz/out/results/NAME.
    bin=$2 seconds=$3 log=$4 n=$5
    env=$(sed -n 's|^// env: ||p' "fuzz/$n.cpp" | head -n 1)
    echo "== $n for ${seconds}s $env"
    if [ -n "$log" ]; then
        exec >"fuzz/out/logs/$n.log" 2>&1
    fi
    # shellcheck disable=SC2086  # the env line is NAME=value words
    env $env "$bin/$n" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="fuzz/out/findings/$n-" "fuzz/out/$n" "fuzz/corpus/$n"
    rc=$?
    if [ $rc = 0 ]; then
        echo ok >"fuzz/out/results/$n"
    else
        echo "FAILED (exit $rc)" >"fuzz/out/results/$n"
    fi
    [ -n "$log" ] && echo "== $n: $(cat "fuzz/out/results/$n") (fuzz/out/logs/$n.log)" >&3
    exit 0
fi

bin=$1 seconds=$2 jobs=${3:-1}
case "$jobs" in
    '' | *[!0-9]* | 0) echo "run-targets.sh: JOBS must be a number of 1 or more, not '$jobs'" >&2; exit 2 ;;
esac
names=""
for s in fuzz/fuzz_*.cpp; do
    names="$names $(basename "$s" .cpp)"
done
rm -rf fuzz/out/results
mkdir -p fuzz/out/findings fuzz/out/results fuzz/out/logs
for n in $names; do
    mkdir -p "fuzz/out/$n"
done
log=""
[ "$jobs" -gt 1 ] && log=yes
# Descriptor 3 is the terminal's: a target run among others reports there
# when it ends, its own output going to its log.
printf '%s\n' $names | xargs -P "$jobs" -I NAME sh "$0" --one "$bin" "$seconds" "$log" NAME 3>&1

echo "== fuzz results"
failed=""
for n in $names; do
    r=$(cat "fuzz/out/results/$n" 2>/dev/null || echo "FAILED (did not run)")
    echo "$n: $r"
    [ "$r" = ok ] || failed="$failed $n"
done
if [ -n "$failed" ]; then
    echo "== failed:$failed"
    exit 1
fi
