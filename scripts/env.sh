# Sourced by the other scripts: find Python 3.13, make (or reuse) a virtual
# environment outside the clone, and install the project into it.
#
#   LUMERA_VENV   where the environment lives (default ~/.cache/lumera/venv-py313)
#   LUMERA_EXTRAS extras to install (default "test")
#   LUMERA_INSTALLED=1  reuse the environment as it is, without installing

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

# LUMERA_INSTALLED=1 skips the install when a previous step just did it.
if [ "${LUMERA_INSTALLED:-0}" != 1 ]; then
    echo "+ installing lumera[$LUMERA_EXTRAS] into $LUMERA_VENV" >&2
    "$PY" -m pip install -q "$LUMERA_ROOT[$LUMERA_EXTRAS]"
fi
