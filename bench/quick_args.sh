# Sourced by the benchmark scripts: takes --quick out of the arguments
# wherever it stands. Sets quick (0 or 1) and args (the rest, in order).
quick=0
args=()
for a in "$@"; do
  if [ "$a" = --quick ]; then quick=1; else args+=("$a"); fi
done
