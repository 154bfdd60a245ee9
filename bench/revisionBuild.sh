# Sourced by the benchmark scripts that set an earlier revision beside the
# current tree: the export of a revision and a quiet Release build.

# exportRevision REV DIR: the files of revision REV, as committed, in a fresh DIR.
exportRevision() {
  rm -rf "$2"
  mkdir -p "$2"
  git archive "$1" | tar -x -C "$2"
}

# buildTargets SRC BUILD JOBS "TARGETS" [CMAKE_OPTION...]: a Release build of
# the given targets from the sources in SRC. The tests, tools and benchmarks
# are off unless the options turn them on; cmake's output is discarded.
buildTargets() {
  local src=$1 dir=$2 jobs=$3 targets=$4
  shift 4
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF \
    -DVELMOR_BUILD_TOOLS=OFF -DVELMOR_BUILD_BENCH=OFF "$@" >/dev/null
  # shellcheck disable=SC2086  # TARGETS is a list of names
  cmake --build "$dir" -j "$jobs" --target $targets >/dev/null
}
