# Sourced by scripts/test and scripts/sanitize (after env.sh): run the tests
# of a marker expression in two groups, and fail when either group fails or
# selects no test at all.
#
#   in parallel  the tests not marked `serial`, spread over LUMERA_TEST_WORKERS
#                processes (default: one per processor this process may run
#                on, at most 8), each with a share of those processors for
#                its PyTorch threads (OMP_NUM_THREADS, unless set)
#   serially     the tests marked `serial` (each starts a local Ray cluster),
#                one at a time in a process of their own, after the others
#
#   run_groups SELECT [PYTEST ARGS...]     SELECT is a marker expression or ""
# SERIAL_ENV, an array of VAR=value, is added to the serial group's environment.

# Without a preloaded sanitizer runtime, whose exit-time report would count.
processors() {
    env -u LD_PRELOAD nproc 2>/dev/null || env -u LD_PRELOAD getconf _NPROCESSORS_ONLN
}

run_groups() {
    local select=$1
    shift
    local cores workers
    cores=$(processors)
    workers=${LUMERA_TEST_WORKERS:-$(( cores < 8 ? cores : 8 ))}
    local threads=$(( cores / workers > 1 ? cores / workers : 1 ))
    local status=0
    run_group "${select:+($select) and }not serial" \
        env OMP_NUM_THREADS="${OMP_NUM_THREADS:-$threads}" \
        "$PY" -m pytest -q -n "$workers" "$@" || status=1
    run_group "${select:+($select) and }serial" \
        env ${SERIAL_ENV[@]+"${SERIAL_ENV[@]}"} "$PY" -m pytest -q "$@" || status=1
    return "$status"
}

# run_group MARKEXPR COMMAND...: COMMAND -m MARKEXPR, where pytest's exit
# status 5 (no test selected) is a failure too.
run_group() {
    local marks=$1 code=0
    shift
    echo "+ pytest -m '$marks'" >&2
    "$@" -m "$marks" || code=$?
    if [ "$code" -eq 5 ]; then
        echo "error: no test selected by -m '$marks'" >&2
    fi
    return "$code"
}
