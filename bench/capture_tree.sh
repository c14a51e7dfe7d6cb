# Sourced by the benchmark scripts: makeCaptureTree TREE DIRS builds the
# capture benchmark's worktree once (DIRS x 100 committed text files of
# about 10 KB, packed, then 300 modified and 200 new files) and marks it
# ready; a ready tree is left as it is.
makeCaptureTree() {
  local tree=$1 dirs=$2
  [ -e "$tree/.bench-ready" ] && return 0
  local gitc=(env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE git -C "$tree" -c gc.auto=0 -c user.name=bench
    -c user.email=bench@example.com)
  rm -rf "$tree"
  mkdir -p "$tree"
  echo "building the tree in $tree ..." >&2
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
  "${gitc[@]}" init -q -b main
  "${gitc[@]}" add -A
  "${gitc[@]}" commit -q -m base
  "${gitc[@]}" gc -q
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
  touch "$tree/.bench-ready"
  echo ".bench-ready" > "$tree/.git/info/exclude"
}
