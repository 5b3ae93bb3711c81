#!/usr/bin/env bash
# Compiles sources of src/ and tests/ each on its own, the way no build does:
# the unity build compiles a folder's files together and the precompiled
# headers come first in every unit, so a header that forgets an include, or
# a file that leans on a using or a helper of its unit-mate, builds until
# the batches move. Each .cpp and .h is compiled alone (syntax only) with the
# flags its target has in compile_commands.json, without the precompiled
# header. Also, each src/ folder with a changed .cpp is compiled as one unit
# of all its files, the way a unity batch of any size may join them: that
# is where two files' names in unnamed namespaces collide, or a folder's own
# namespace hides a top-level one of the same name.
#
#   scripts/check_alone.sh          what differs from HEAD (edits not yet committed)
#   scripts/check_alone.sh REV      what differs from REV (main: all of a branch)
#   scripts/check_alone.sh --all    every file
#
# Needs a configured build (SORVANE_BUILD_DIR, else build/); runs
# SORVANE_JOBS compilers at once. Fails naming each file or folder that does
# not compile, with the compiler's first lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANE_BUILD_DIR:-$root/build}
jobs=${SORVANE_JOBS:-$(nproc)}
db=$build/compile_commands.json
[[ -f $db ]] || { echo "check_alone: no $db; configure the build first (scripts/build.sh)" >&2; exit 2; }

cd "$root"
if [[ ${1:-} == --all ]]; then
  files=$(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')
else
  base=${1:-HEAD}
  # Changed against the base, committed or not, and new files; deleted ones
  # have nothing to compile.
  files=$( (git diff --name-only --diff-filter=d "$base" -- src tests; git ls-files --others --exclude-standard -- src tests) |
    grep -E '\.(cpp|h)$' | sort -u || true)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' $files >"$work/files"

# One job per line of $work/jobs: "what<TAB>shell command"; python reads the
# compile database and the unity units, since a file of a unity target has
# no entry of its own.
python3 - "$db" "$root" "$work" <<'EOF'
import json, re, shlex, sys
from pathlib import Path

db, root, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
entries = json.load(open(db))

def flags_of(entry):
    args = shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-include", "-x"):
            skip = True
            continue
        if a == "-Winvalid-pch" or a == entry["file"]:
            continue
        out.append(a)
    return out, entry["directory"]

# Each source with the flags of the unit it is built in.
flags = {}
folder_units = {}  # src folder -> its unity sources in build order
for e in entries:
    f = e["file"]
    if "/Unity/unity_" in f:
        members = re.findall(r'#include "([^"]+)"', Path(f).read_text())
        for m in members:
            flags[m] = flags_of(e)
            rel = Path(m).relative_to(root) if m.startswith(str(root) + "/") else None
            if rel and rel.parts[0] == "src":
                folder_units.setdefault(str(rel.parent), []).append(m)
    elif f.startswith(str(root) + "/") and not f.endswith("cmake_pch.hxx.cxx"):
        flags[f] = flags_of(e)

def flags_near(path):
    """The flags of a source in the same folder, else of the nearest folder above with one."""
    d = path.parent
    while d != root and d != d.parent:
        for f in sorted(flags):
            if Path(f).parent == d:
                return flags[f]
        d = d.parent
    return None

changed = [root / line for line in (work / "files").read_text().split() if line]
jobs = []
no_flags = []
for path in changed:
    if not path.exists() or "fixtures" in path.parts or "e2e" in path.parts or "peers" in path.parts:
        continue
    got = flags.get(str(path)) if path.suffix == ".cpp" else flags_near(path)
    if not got:
        no_flags.append(str(path.relative_to(root)))
        continue
    args, cwd = got
    if path.suffix == ".cpp":
        command = shlex.join(args + ["-fsyntax-only", str(path)])
    else:
        # Included from a unit of its own, as any user would.
        command = "printf '#include \"%s\"\\n' " + shlex.quote(str(path)) + " | " + \
            shlex.join(args + ["-fsyntax-only", "-x", "c++", "-"])
    jobs.append((str(path.relative_to(root)), f"cd {shlex.quote(cwd)} && {command}"))

folders = sorted({str(p.relative_to(root).parent) for p in changed if p.suffix == ".cpp" and p.exists()})
for folder in folders:
    members = folder_units.get(folder, [])
    if len(members) < 2:
        continue
    unit = work / ("folder_" + folder.replace("/", "_") + ".cpp")
    unit.write_text("".join(f'#include "{m}"\n' for m in members))
    args, cwd = flags[members[0]]
    jobs.append((folder + "/ (its files as one unit)", f"cd {shlex.quote(cwd)} && " + shlex.join(args + ["-fsyntax-only", str(unit)])))

with open(work / "jobs", "w") as out:
    for what, command in jobs:
        out.write(what + "\t" + command + "\n")
for f in no_flags:
    print(f"check_alone: {f} is in no target of the build; skipped", file=sys.stderr)
EOF

count=$(wc -l <"$work/jobs")
if ((count == 0)); then
  echo "check_alone: nothing to compile"
  exit 0
fi
mkdir "$work/failed"
run_one() {
  local what=${1%%$'\t'*} command=${1#*$'\t'}
  if ! out=$(bash -c "$command" 2>&1); then
    { echo "---- $what"; printf '%s\n' "$out" | head -n 20; } >"$2/failed/$(printf '%s' "$what" | tr '/ ' '__').out"
    printf 'check_alone: %s does not compile on its own\n' "$what" >>"$2/failed/names"
  fi
}
export -f run_one
tr '\n' '\0' <"$work/jobs" | xargs -0 -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$work"

if [[ -f $work/failed/names ]]; then
  cat "$work"/failed/*.out
  sort "$work/failed/names"
  exit 1
fi
echo "check_alone: $count compiled alone, all sound"
