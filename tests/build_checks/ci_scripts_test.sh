#!/usr/bin/env bash
# The building scripts as root in another user's checkout, and as that user after such a run: root
# builds nothing there, CI is never green without having run a test, and the advice names the folder
# that is not the user's. Runs copies of the scripts in a checkout of nobody's, with the package
# install stubbed (every package is already there when this runs). Needs root, to be root there
# and to become nobody: exit 77 (skipped) otherwise.
# Usage: ci_scripts_test.sh <source dir>
set -u
src=$1
[ "$(id -u)" = 0 ] || exit 77
id nobody >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# A checkout of nobody's holding the scripts (the package install a stub).
fresh_checkout() {
  rm -rf "$work/co"
  mkdir -p "$work/co/bench"
  cp -r "$src/scripts" "$src/.ci" "$work/co/"
  cp "$src/bench/run.sh" "$src/bench/deps.sh" "$work/co/bench/"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$work/co/scripts/deps.sh"
  chown -R nobody: "$work/co"
}
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

# 1. Root in nobody's checkout: each building script installs, says whose it is and builds nothing;
#    CI fails, naming the step that ran nothing.
for script in scripts/test.sh scripts/tsan.sh scripts/run.sh bench/run.sh .ci/run; do
  fresh_checkout
  out=$(bash "$work/co/$script" 2>&1 </dev/null)
  rc=$?
  if [ "$script" = .ci/run ]; then
    [ "$rc" != 0 ] || fail "$script as root in nobody's checkout exited 0"
    case $out in *"the ci step ran no test"*) ;; *) fail "$script did not name the step that ran nothing: $out" ;; esac
  else
    [ "$rc" = 0 ] || fail "$script as root in nobody's checkout exited $rc: $out"
    case $out in *"run the script again as nobody"*) ;; *) fail "$script did not say whose checkout it is: $out" ;; esac
  fi
  [ ! -e "$work/co/build" ] || fail "$script as root made build/ in nobody's checkout"
done

# 2. CI's record of its steps: green only when every step recorded that its tests ran.
for missing in none ci sanitize tsan; do
  fresh_checkout
  for s in test tsan; do
    cat >"$work/co/scripts/$s.sh" <<EOF
#!/usr/bin/env bash
cd "\$(dirname "\$0")/.."
source scripts/checkout.sh
name=\${1:-tsan}
[ "\$name" = "$missing" ] || record_ci_step "\$name"
EOF
  done
  out=$(bash "$work/co/.ci/run" 2>&1)
  rc=$?
  if [ "$missing" = none ]; then
    [ "$rc" = 0 ] || fail ".ci/run with every step recorded exited $rc: $out"
  else
    [ "$rc" != 0 ] || fail ".ci/run exited 0 with the $missing step unrecorded"
    case $out in *"the $missing step ran no test"*) ;; *) fail ".ci/run did not name the $missing step: $out" ;; esac
  fi
done

# 3. The user after a run as root: the advice names build/ when build/ itself is root's, else the
#    build folder that holds root's files; the script stops before building.
for case_ in build build/ci; do
  fresh_checkout
  mkdir -p "$work/co/build/ci/CMakeFiles"
  if [ "$case_" = build ]; then
    chown nobody: "$work/co/build/ci" "$work/co/build/ci/CMakeFiles"
  else
    chown nobody: "$work/co/build"
  fi
  chmod -R 755 "$work/co/build"
  out=$(as_nobody bash "$work/co/scripts/test.sh" ci 2>&1)
  rc=$?
  [ "$rc" = 1 ] || fail "test.sh ci with $case_ root's exited $rc: $out"
  printf '%s\n' "$out" | grep -qxF "  sudo chown -R nobody: $case_" \
    || fail "test.sh ci with $case_ root's did not name $case_: $out"
done

[ "$failures" = 0 ] || exit 1
echo "building scripts: all cases held"
