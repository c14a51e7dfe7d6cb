# An empty tree to build in, its files committed as the base (and packed),
# and the mark of a finished tree, which Git ignores.
startTree() {
  rm -rf "$1"
  mkdir -p "$1"
  echo "building the tree in $1 ..." >&2
}
commitTree() {
  local gitc=(env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE git -C "$1" -c gc.auto=0 -c user.name=bench
    -c user.email=bench@example.com)
  "${gitc[@]}" init -q -b main
  "${gitc[@]}" add -A
  "${gitc[@]}" commit -q -m base
  "${gitc[@]}" gc -q
}
readyTree() {
  touch "$1/.bench-ready"
  echo ".bench-ready" > "$1/.git/info/exclude"
}

# Sourced by the benchmark scripts: makeCaptureTree TREE DIRS builds the
# capture benchmark's worktree once (DIRS x 100 committed text files of
# about 10 KB, packed, then 300 modified and 200 new files) and marks it
# ready; a ready tree is left as it is.

# The trees' default names are fixed under a shared directory: a tree that
# another user made there (or a link) is never run git in, reused nor
# removed.
requireOwnTree() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -O "$1" ]; }; then
    echo "$1 is a link or belongs to another user; set TMPDIR or name another tree" >&2
    exit 1
  fi
}

makeCaptureTree() {
  local tree=$1 dirs=$2
  requireOwnTree "$tree"
  [ -e "$tree/.bench-ready" ] && return 0
  startTree "$tree"
  python3 - "$tree" "$dirs" <<'PY'
import base64, os, random, sys
root, dirs = sys.argv[1], int(sys.argv[2])
rng = random.Random(20000)
for d in range(dirs):  # 19,800 committed files; with the new ones 20,000
    os.makedirs(os.path.join(root, f"pkg{d:03}"), exist_ok=True)
    for f in range(100):
        size = rng.randint(1000, 19500)  # about 10 KB on average
        text = base64.encodebytes(rng.randbytes(size * 3 // 4)).decode()
        with open(os.path.join(root, f"pkg{d:03}", f"file{f:03}.txt"), "w") as out:
            out.write(text)
PY
  commitTree "$tree"
  python3 - "$tree" "$dirs" <<'PY'
import os, sys
root, dirs = sys.argv[1], int(sys.argv[2])
for i in range(300):  # modified
    p = os.path.join(root, f"pkg{i % dirs:03}", f"file{i // dirs + 10:03}.txt")
    with open(p, "a") as f:
        f.write(f"changed line {i}\n")
for i in range(200):  # new
    with open(os.path.join(root, f"pkg{i % dirs:03}", f"new{i:03}.txt"), "w") as f:
        f.write(f"new file {i}\n" * 200)
PY
  readyTree "$tree"
}

# makeRepoTree TREE builds (once) a worktree shaped like a real repository
# rather than the flat capture tree: 10,000 committed files of about 8 KB
# in 1,040 directories (40 top-level ones of 25 files, each with 25
# subdirectories of 9), one file in 200 of 256 KB to 2 MB, a .gitignore
# and an ignored build output of 2,000 files in 200 directories; then 30
# files modified and 20 new ones spread over the tree.
makeRepoTree() {
  local tree=$1
  [ -e "$tree/.bench-ready" ] && return 0
  startTree "$tree"
  python3 - "$tree" <<'PY'
import base64, os, random, sys
root = sys.argv[1]
rng = random.Random(1040)
def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(base64.encodebytes(rng.randbytes(size * 3 // 4)).decode())
def size():
    return rng.randint(256 * 1024, 2 * 1024 * 1024) if rng.random() < 1 / 200 else rng.randint(1000, 15000)
for top in range(40):
    for f in range(25):
        write(os.path.join(root, f"src{top:02}", f"unit{f:02}.txt"), size())
    for sub in range(25):
        for f in range(9):
            write(os.path.join(root, f"src{top:02}", f"mod{sub:02}", f"part{f}.txt"), size())
with open(os.path.join(root, ".gitignore"), "w") as out:
    out.write("/build/\n*.log\n")
PY
  commitTree "$tree"
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(200):  # ignored output
    os.makedirs(os.path.join(root, "build", f"out{d:03}"), exist_ok=True)
    for f in range(10):
        with open(os.path.join(root, "build", f"out{d:03}", f"obj{f}.o"), "w") as out:
            out.write("object\n" * 100)
for i in range(30):  # modified
    with open(os.path.join(root, f"src{i:02}", f"mod{i % 25:02}", "part3.txt"), "a") as out:
        out.write(f"changed line {i}\n")
for i in range(20):  # new, and an ignored log beside each
    base = os.path.join(root, f"src{i * 2:02}", f"mod{i:02}")
    with open(os.path.join(base, f"new{i}.txt"), "w") as out:
        out.write(f"new file {i}\n" * 200)
    with open(os.path.join(base, f"run{i}.log"), "w") as out:
        out.write("log\n")
PY
  readyTree "$tree"
}
