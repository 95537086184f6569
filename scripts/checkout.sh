# Sourced by the scripts that build (run.sh, test.sh, tsan.sh, bench/run.sh), from the top of the
# checkout: what they share about who may build here and what a CI step leaves behind.

# As root in a checkout of another user's, stop once the packages are there: a build as root would
# leave root's files in the checkout, which the user's next run could not replace. The packages are
# what the user could not install alone, so the run has done its part: exit 0 (CI, which needs tests
# to have run, sees that no step recorded any).
stop_as_root_in_others_checkout() {
  if [ "$(id -u)" = 0 ] && [ "$(stat -c %u .)" != 0 ]; then
    local owner
    owner=$(stat -c %U .)
    echo "The packages are installed. This checkout is ${owner}'s: run the script again as ${owner}, without sudo."
    exit 0
  fi
}

# require_own_build_dir DIR: stop with the command that mends it when an earlier run as root left
# DIR, or build/ above it, to another user. build/ is named when it is the one not ours: giving back
# only build/<preset> leaves build/ root's, and the next configure fails with an error that does
# not say why.
require_own_build_dir() {
  local dir=$1 me culprit=
  me=$(id -u)
  case "$dir" in
    build/*)
      if [ -e build ] && [ -n "$(find build -maxdepth 0 ! -user "$me" -print)" ]; then
        culprit=build
      fi
      ;;
  esac
  if [ -z "$culprit" ] && [ -e "$dir" ] && [ -n "$(find "$dir" ! -user "$me" -print -quit 2>/dev/null)" ]; then
    culprit=$dir
  fi
  if [ -n "$culprit" ]; then
    echo "$culprit holds files that are not $(id -un)'s (left by a run as root?): run" >&2
    echo "  sudo chown -R $(id -un): $culprit" >&2
    exit 1
  fi
}

# record_ci_step NAME: a CI step's script calls this once its tests have run. .ci/run names the
# record (BRELM_CI_STEPS) and fails a step that ends without one, whatever made it stop early.
record_ci_step() {
  if [ -n "${BRELM_CI_STEPS:-}" ]; then
    echo "$1" >>"$BRELM_CI_STEPS"
  fi
}
