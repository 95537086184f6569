#pragma once
// A fake npm of our own for the package commands. Each run appends one line to $FAKE_NPM_LOG: "npm"
// and its arguments in brackets; two runs at once are caught with an atomic mkdir and logged as
// "OVERLAP". Behaviour comes from the environment block it is given:
//   FAKE_NPM_LATEST       what `view` prints; unset: the registry does not know the package (exit 1)
//   FAKE_PACK_MODE        fail: `pack` exits 1
//   FAKE_TARBALL_INSTALL  fail: `install <file>.tgz` exits 1; enospc: it runs out of room as npm
//                         does (its warning, half a package, exit 0)
//   FAKE_INSTALL_MODE     fail: `install <name>` (from the registry) exits 1; enospc: as above
//   FAKE_INSTALL_VERSION  the version an install records, whatever was asked for
//   FAKE_NPM_SLEEP        seconds to sleep inside every run
//   FAKE_NPM_STDERR       a line written to standard error before that sleep
// `pack` writes "<name> <version>" into the tarball; `install` of a tarball reads it back and
// fills node_modules/<name>/package.json and node_modules/.bin/<short name>.
#include <filesystem>
#include <fstream>
#include <string>

namespace brelm::test {

inline constexpr const char* kFakeNpm = R"FAKE(#!/bin/sh
log="$FAKE_NPM_LOG"
line="npm"
for a in "$@"; do line="$line [$a]"; done
echo "$line" >> "$log"
echo "fund=$npm_config_fund audit=$npm_config_audit cache=${NPM_CONFIG_CACHE:+set} logs=${NPM_CONFIG_LOGS_DIR:+set} retries=$npm_config_fetch_retries fetch_timeout=$npm_config_fetch_timeout" >> "$log.env"
if mkdir "$log.running" 2>/dev/null; then mine=1; else echo OVERLAP >> "$log"; mine=0; fi
finish() { [ "$mine" = 1 ] && rmdir "$log.running"; exit "$1"; }
if [ -n "$FAKE_NPM_STDERR" ]; then echo "$FAKE_NPM_STDERR" >&2; fi
if [ -n "$FAKE_NPM_SLEEP" ]; then sleep "$FAKE_NPM_SLEEP"; fi
split() {  # "<name>@<version>" -> name, version (a scoped name keeps its leading @)
  spec="$1"; rest="${spec#@}"
  case "$rest" in
    *@*) version="${rest##*@}"; name="${spec%@*}" ;;
    *) version="$FAKE_NPM_LATEST"; name="$spec" ;;
  esac
}
cmd="$1"; shift
case "$cmd" in
  view)
    if [ -z "$FAKE_NPM_LATEST" ]; then echo "npm ERR! 404 '$1' is not in this registry." >&2; finish 1; fi
    echo "$FAKE_NPM_LATEST"; finish 0 ;;
  pack)
    if [ "$FAKE_PACK_MODE" = fail ]; then echo "npm ERR! pack failed" >&2; finish 1; fi
    split "$1"; dest="$3"
    file="$(echo "$name" | sed 's/^@//; s#/#-#g')-$version.tgz"
    echo "$name $version" > "$dest/$file"
    echo "npm notice packed"; echo "$file"; echo "npm notice done"; finish 0 ;;
  install)
    src="$1"; prefix="$3"
    case "$src" in
      *.tgz)
        if [ "$FAKE_TARBALL_INSTALL" = fail ]; then echo "npm ERR! tarball broken" >&2; finish 1; fi
        read name version < "$src" ;;
      *)
        if [ "$FAKE_INSTALL_MODE" = fail ]; then printf 'npm ERR! registry install failed  \n' >&2; finish 1; fi
        split "$src" ;;
    esac
    if [ -n "$FAKE_INSTALL_VERSION" ]; then version="$FAKE_INSTALL_VERSION"; fi
    case "$src" in *.tgz) mode="$FAKE_TARBALL_INSTALL" ;; *) mode="$FAKE_INSTALL_MODE" ;; esac
    # As npm does: a package's folder and command are replaced, never written into in place.
    rm -rf "$prefix/node_modules/$name"; rm -f "$prefix/node_modules/.bin/${name##*/}"
    if [ "$mode" = enospc ]; then
      mkdir -p "$prefix/node_modules/$name"
      printf '{"name":"%s","version":"%s"}' "$name" "$version" > "$prefix/node_modules/$name/package.json"
      echo "npm http fetch GET 200 http://127.0.0.1:9/$name 3ms (cache hit)" >&2
      echo "npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write" >&2
      echo "npm http fetch POST 200 http://127.0.0.1:9/-/npm/v1/security/advisories/bulk 5ms" >&2
      echo "added 1 package in 1s"; finish 0
    fi
    mkdir -p "$prefix/node_modules/$name" "$prefix/node_modules/.bin"
    printf '{"name":"%s","version":"%s"}' "$name" "$version" > "$prefix/node_modules/$name/package.json"
    short="${name##*/}"
    printf '#!/bin/sh\nexit 0\n' > "$prefix/node_modules/.bin/$short"; chmod +x "$prefix/node_modules/.bin/$short"
    finish 0 ;;
  list)
    echo '{}'; finish 0 ;;
esac
finish 0
)FAKE";

// A quiet npm for the real program's pages (no log, no environment switches): `view` prints
// `latest`, or, without one, exits 1 as for a package the registry does not know; `pack` writes
// "<name> <version>" as the tarball and `install` of a tarball fills node_modules from it (a spec
// without a version takes `version`); installing `failing` ends in npm's error for a package the
// registry does not have.
struct PageNpm {
  std::string latest{};           // empty: `view` knows nothing
  std::string version = "1.0.0";  // of a spec that names none
  std::string failing{};          // empty: every install succeeds
  int seconds = 0;                // that every run takes, so that a page's busy state can be seen
};

inline std::string page_npm(const PageNpm& npm) {
  std::string script = "#!/bin/sh\n";
  if (npm.seconds > 0) script += "sleep " + std::to_string(npm.seconds) + "\n";
  script += "cmd=\"$1\"; shift\ncase \"$cmd\" in\n";
  script += npm.latest.empty() ? "  view) exit 1 ;;\n" : "  view) echo " + npm.latest + "; exit 0 ;;\n";
  script += R"(  pack)
    spec="$1"; dest="$3"; rest="${spec#@}"
    case "$rest" in *@*) version="${rest##*@}"; name="${spec%@*}" ;; *) version=)" +
            npm.version + R"(; name="$spec" ;; esac
    file="$(echo "$name" | sed 's/^@//; s#/#-#g')-$version.tgz"
    echo "$name $version" > "$dest/$file"; echo "$file"; exit 0 ;;
  install)
    src="$1"; prefix="$3"
    case "$src" in *.tgz) read name version < "$src" ;; *) name="${src%@*}"; version=)" +
            npm.version + " ;; esac\n";
  if (!npm.failing.empty()) {
    script += "    if [ \"$name\" = " + npm.failing +
              " ]; then printf 'npm error code E404\\nnpm error 404 Not Found - GET http://127.0.0.1/" + npm.failing +
              " - Not found\\n' >&2; exit 1; fi\n";
  }
  script += R"(    rm -rf "$prefix/node_modules/$name"; rm -f "$prefix/node_modules/.bin/${name##*/}"
    mkdir -p "$prefix/node_modules/$name" "$prefix/node_modules/.bin"
    printf '{"name":"%s","version":"%s"}' "$name" "$version" > "$prefix/node_modules/$name/package.json"
    printf '#!/bin/sh\nexit 0\n' > "$prefix/node_modules/.bin/${name##*/}"; chmod +x "$prefix/node_modules/.bin/${name##*/}"
    exit 0 ;;
esac
exit 0
)";
  return script;
}

inline void write_program(const std::filesystem::path& file, const std::string& body) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << body;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace brelm::test
