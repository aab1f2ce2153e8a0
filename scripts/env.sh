# Sourced by the other scripts: find Python 3.13, make (or reuse) a virtual
# environment outside the clone, and install the project into it.
#
#   LUMERA_VENV   where the environment lives (default ~/.cache/lumera/venv-py313)
#   LUMERA_EXTRAS extras to install (default "test")
#   LUMERA_INSTALLED=1  reuse the environment as it is, without installing
#
# The install is skipped when nothing it depends on has changed since the
# last one: a stamp file in the environment holds a hash of the sources,
# pyproject.toml, constraints.txt and the extras.

set -euo pipefail

LUMERA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

find_python313() {
    local candidates=()
    command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
    if command -v pyenv >/dev/null 2>&1; then
        local root
        root=$(pyenv root)
        candidates+=("$root"/versions/3.13*/bin/python3.13)
    fi
    [ -d "$HOME/.pyenv/versions" ] && candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13)
    candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
    local py
    for py in "${candidates[@]}"; do
        [ -x "$py" ] || continue
        # pyenv shims exist even when 3.13 is not the selected version.
        if "$py" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
            echo "$py"
            return 0
        fi
    done
    echo "error: Python 3.13 not found (looked on PATH, under pyenv and in /usr/bin)" >&2
    return 1
}

LUMERA_VENV=${LUMERA_VENV:-$HOME/.cache/lumera/venv-py313}
LUMERA_EXTRAS=${LUMERA_EXTRAS:-test}

if [ ! -x "$LUMERA_VENV/bin/python" ] ||
   ! "$LUMERA_VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    PY313=$(find_python313)
    echo "+ creating $LUMERA_VENV with $PY313" >&2
    rm -rf "$LUMERA_VENV"
    mkdir -p "$(dirname "$LUMERA_VENV")"
    "$PY313" -m venv "$LUMERA_VENV"
    "$LUMERA_VENV/bin/python" -m pip install -q --upgrade pip
fi
PY="$LUMERA_VENV/bin/python"

# A hash of everything the install depends on: the build and package sources
# (tracked or new, as git sees them, else every file under those paths), the
# metadata, the pinned versions, the extras and the interpreter.
lumera_source_hash() {
    local paths=(CMakeLists.txt pyproject.toml constraints.txt ext src)
    (
        cd "$LUMERA_ROOT"
        {
            echo "extras=$LUMERA_EXTRAS python=$("$PY" -c 'import sys; print(sys.version)')"
            if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
                git ls-files -z --cached --others --exclude-standard -- "${paths[@]}" |
                    sort -z | xargs -0 -r sha256sum
            else
                find "${paths[@]}" -type f ! -name '*.so' ! -path '*/__pycache__/*' -print0 |
                    sort -z | xargs -0 -r sha256sum
            fi
        } | sha256sum | cut -d' ' -f1
    )
}

# LUMERA_INSTALLED=1 skips the install when a previous step just did it.
if [ "${LUMERA_INSTALLED:-0}" != 1 ]; then
    stamp="$LUMERA_VENV/.lumera-install-stamp"
    want=$(lumera_source_hash)
    if [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] &&
       "$PY" -c 'import importlib.metadata as m; m.version("lumera")' 2>/dev/null; then
        echo "+ lumera[$LUMERA_EXTRAS] in $LUMERA_VENV is up to date" >&2
    else
        echo "+ installing lumera[$LUMERA_EXTRAS] into $LUMERA_VENV" >&2
        rm -f "$stamp"
        "$PY" -m pip install -q -c "$LUMERA_ROOT/constraints.txt" "$LUMERA_ROOT[$LUMERA_EXTRAS]"
        echo "$want" > "$stamp.tmp" && mv "$stamp.tmp" "$stamp"
    fi
fi
