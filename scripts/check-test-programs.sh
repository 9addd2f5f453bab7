#!/usr/bin/env bash
# Checks, before the tests run, that every program listed in
# scripts/test-programs.txt is present and comes from a Debian package that
# scripts/packages/*.txt names, so that a package installed by hand on one
# machine cannot hide a missing install step (CI runs scripts/setup.sh on a
# fresh machine), and that the npm modules the tests load are installed.
# Prints one line per fault, with the program's and the package's (or the
# module's) names, and exits 1 when there is any.
#
# A package counts as named when a list names it, when a named package
# depends on it (Depends or Pre-Depends: apt installs it with the named one),
# or when Debian marks it Essential or of priority "required" (every Debian
# system has it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="${ZELVIK_TEST_PROGRAMS:-$here/test-programs.txt}"
packages_dir="${ZELVIK_PACKAGE_LISTS:-$here/packages}"

mapfile -t named < <(cat "$packages_dir"/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' |
  sort -u)
declare -A is_named=()
for p in "${named[@]}"; do is_named[$p]=1; done
# The direct dependencies of the named packages that are installed.
declare -A is_dependency=()
while read -r dep; do
  [ -n "$dep" ] && is_dependency[$dep]=1
done < <(dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "${named[@]}" 2>/dev/null |
  tr ',|' '\n\n' | sed 's/([^)]*)//; s/:any//; s/^ *//; s/ .*//' | sed '/^$/d' | sort -u)

# Essential packages and those of priority "required" are on every Debian
# system (the installer's base system holds them).
declare -A is_essential=()
while read -r p e prio; do
  if [ "$e" = yes ] || [ "$prio" = required ]; then is_essential[$p]=1; fi
done < <(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' 2>/dev/null)

covered() {  # package → 0 when setup.sh installs it or every system has it
  local p="$1"
  [ -n "${is_named[$p]:-}${is_dependency[$p]:-}${is_essential[$p]:-}" ]
}

# Each listed program: the path the tests run, and the paths dpkg may know it
# by (the same path under /bin or /sbin with merged /usr, the target of a
# symbolic link).
declare -a programs=() expected=() paths=()
declare -A candidates=()
while read -r program package rest; do
  case "$program" in '' | '#'*) continue ;; esac
  if [[ "$program" == */* ]]; then
    path="$program"
    [ -e "$path" ] || path=""
  else
    path="$(type -P -- "$program" || true)"
  fi
  programs+=("$program")
  expected+=("$package")
  paths+=("$path")
  [ -z "$path" ] && continue
  alts=("$path")
  case "$path" in
    /usr/bin/* | /usr/sbin/*) alts+=("${path#/usr}") ;;
    /bin/* | /sbin/*) alts+=("/usr$path") ;;
  esac
  real="$(readlink -f "$path")"
  [ "$real" != "$path" ] && alts+=("$real")
  candidates[$path]="${alts[*]}"
done <"$list"

# One query for every candidate path: "pkg[, pkg]: path" lines.
declare -A owner_of=()
mapfile -t all_paths < <(for p in "${candidates[@]}"; do tr ' ' '\n' <<<"$p"; done | sort -u)
if [ "${#all_paths[@]}" -gt 0 ]; then
  while IFS= read -r line; do
    case "$line" in 'diversion by'*) continue ;; esac
    pkgs="${line%%: /*}"
    file="${line#"$pkgs": }"
    owner_of[$file]="${pkgs%%,*}"
  done < <(dpkg-query -S "${all_paths[@]}" 2>/dev/null || true)
fi

# The package that installed the file, or a file of the expected package
# that is the same file (a hard link made by the package's install scripts).
owner() {
  local path="$1" want="$2" alt f
  for alt in ${candidates[$path]}; do
    if [ -n "${owner_of[$alt]:-}" ]; then
      echo "${owner_of[$alt]}"
      return 0
    fi
  done
  while read -r f; do
    if [ "${f##*/}" = "${path##*/}" ] && [ "$f" -ef "$path" ]; then
      echo "$want"
      return 0
    fi
  done < <(dpkg-query -L "$want" 2>/dev/null)
  return 1
}

faults=0
fault() {
  echo "check-test-programs: $*" >&2
  faults=$((faults + 1))
}

for i in "${!programs[@]}"; do
  program="${programs[$i]}"
  package="${expected[$i]}"
  path="${paths[$i]}"
  if [ -z "$package" ]; then
    fault "$list: no package given for $program"
    continue
  fi
  if [ -z "$path" ]; then
    if covered "$package"; then
      fault "$program is missing: its Debian package $package is listed but not installed (run scripts/setup.sh)"
    else
      fault "$program is missing: add its Debian package $package to scripts/packages/*.txt and run scripts/setup.sh"
    fi
    continue
  fi
  if ! from="$(owner "$path" "$package")"; then
    fault "$program ($path) comes from no Debian package; the tests need the one from $package (use its path, or put Debian's first on PATH)"
    continue
  fi
  if [ "$from" != "$package" ]; then
    fault "$program ($path) comes from the Debian package $from, not $package as $list says"
  fi
  if ! covered "$from"; then
    fault "$program ($path) comes from the Debian package $from, which scripts/packages/*.txt does not name"
  fi
done

# The npm modules that the tests load: each peer folder with a lock file
# (scripts/setup.sh runs npm ci there) has every dependency of its
# package.json installed, so that a missing one is named here rather than
# found by a test as a stack trace.
npm_peers="${ZELVIK_NPM_PEERS:-$here/../tests}"
if command -v node >/dev/null 2>&1; then
  for lock in "$npm_peers"/*/*/package-lock.json; do
    [ -e "$lock" ] || continue
    dir="$(cd "$(dirname "$lock")" && pwd)"
    while read -r kind module; do
      case "$kind" in
        missing) fault "the npm module $module that the tests load from $dir is missing (run scripts/setup.sh: it runs npm ci there)" ;;
        unreadable) fault "$dir/package.json cannot be read as JSON: the npm modules the tests load from there are unknown" ;;
      esac
    done < <(node -e '
      const dir = process.argv[1];
      let deps = [];
      try {
        deps = Object.keys(require(dir + "/package.json").dependencies || {});
      } catch (e) {
        console.log("unreadable");
      }
      for (const d of deps) {
        try { require.resolve(d, { paths: [dir] }); } catch (e) { console.log("missing " + d); }
      }' "$dir")
  done
fi

if [ "$faults" -gt 0 ]; then
  echo "check-test-programs: $faults fault(s); the tests were not run" >&2
  exit 1
fi
