#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree and the release archives. One group per CTest test: package_test.sh GROUP
#   install    cmake --install, the prefix moved: layout, components, no file of Debian's,
#              debug information kept and stripped only with --strip, the tool
#   manual     the man page as man renders it, and the bash completion's answers
#   cmake      a host project against the moved prefix through find_package(IdeaWxd)
#   pkgconfig  a host compiled with the flags and the module path of idea-wxd.pc
#   archive    the CPack archives unpacked into empty folders, the tool run from there; the
#              Debian packages' contents and fields, their hardening and debug packages, and
#              lintian's verdict (where lintian is installed)
#   module-only  the source tree configured without tests, benchmarks or the tool's CLI11
#   packager   the source tree configured as a distribution does: no -Werror, GoogleTest
#              from its package with the sources hidden, and with neither a note
#
# Environment (set by tests/package/CMakeLists.txt): PACKAGE_BUILD, PACKAGE_SOURCE,
# PACKAGE_WORK, PACKAGE_VERSION, PACKAGE_NAME (archive name), PACKAGE_GENERATORS, the install
# folders PACKAGE_{BINDIR,LIBDIR,INCLUDEDIR,DOCDIR,MODULEDIR}, the build's install prefix
# PACKAGE_PREFIX, PACKAGE_EXE_SUFFIX, the build's
# PACKAGE_CMAKE_GENERATOR, PACKAGE_TOOLCHAIN, PACKAGE_CC, PACKAGE_CXX, PACKAGE_CFLAGS, PACKAGE_OBJDUMP,
# PACKAGE_READELF, and PACKAGE_RUNNER, the emulator's command (Wine), when there is one.
set -uo pipefail

group=$1
read -r -a runner <<<"${PACKAGE_RUNNER:-}"
exe=${PACKAGE_EXE_SUFFIX:-}
export WINEDEBUG=-all

work=$PACKAGE_WORK/$group
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# An emulator that cannot start on this machine says so with status 77 (cmake/wine-run.sh):
# every group but module-only runs the build's programs, so the group is skipped, with the
# emulator's reason.
if [ ${#runner[@]} -gt 0 ]; then
  "${runner[@]}" "$PACKAGE_BUILD/wxdhost$exe" --version >/dev/null 2>emulator.txt
  [ $? -eq 77 ] && { cat emulator.txt >&2; exit 77; }
  rm -f emulator.txt
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# install_to PREFIX [COMPONENT]: the build installed to PREFIX, everything or one component.
install_to() {
  local args=(--install "$PACKAGE_BUILD" --prefix "$1")
  [ $# -gt 1 ] && args+=(--component "$2")
  cmake "${args[@]}" >install.log 2>&1 || { cat install.log; fail "cmake --install $*"; }
}

# installed_prefix: the build installed and then moved, so nothing may depend on the prefix
# the files were installed to.
installed_prefix() {
  install_to "$work/staged"
  mv "$work/staged" "$work/moved"
  prefix=$work/moved
}

# run_tool TOOL ARGS...: the tool through the runner, its stderr in err.txt. Under Wine a run
# on a loaded machine has been seen to end with status 1 and nothing on stderr before the
# program did anything (docs/testing.md, the known Wine issue): such a run is tried once more,
# and the second run's verdict stands.
run_tool() {
  "${runner[@]}" "$@" 2>err.txt
  local status=$?
  if [ "$status" -eq 1 ] && [ ! -s err.txt ] && [ ${#runner[@]} -gt 0 ]; then
    echo "known Wine issue: status 1 and no stderr, once more: ${*:2}"
    "${runner[@]}" "$@" 2>err.txt
    status=$?
  fi
  return "$status"
}

# tool_works TOOL: the self-test and a round trip through a file, from TOOL's own folder.
tool_works() {
  local tool=$1 name=$2
  "${runner[@]}" "$tool" selftest >selftest.txt 2>&1 ||
    fail "$name: selftest: $(head -n 3 selftest.txt)"
  printf '000102030405060708090a0b0c0d0e0f\n' >key.hex
  { printf 'a file for the round trip\n'; head -c 70001 /dev/urandom; } >plain.bin
  run_tool "$tool" encrypt --key-file key.hex plain.bin cipher.bin ||
    fail "$name: encrypt: $(cat err.txt)"
  run_tool "$tool" decrypt --key-file key.hex cipher.bin back.bin ||
    fail "$name: decrypt: $(cat err.txt)"
  cmp -s plain.bin back.bin || fail "$name: the round trip changed the file"
  rm -f plain.bin cipher.bin back.bin key.hex
}

# host_works HOST MODULE NAME: the example host passes every step against MODULE (empty: its
# default, the IDEA.wxd beside it).
host_works() {
  local args=()
  [ -n "$2" ] && args+=("$2")
  "${runner[@]}" "$1" "${args[@]}" >host.txt 2>&1 || fail "$3: example host: $(tail -n 5 host.txt)"
  grep -q 'all steps passed' host.txt || fail "$3: example host did not finish: $(tail -n 3 host.txt)"
}

# not_stripped FILE: true when an ELF file still has its symbol table.
not_stripped() {
  "${PACKAGE_READELF:-readelf}" -S "$1" 2>/dev/null | grep -q '\.symtab'
}

# has_debug_info FILE: true when an ELF file carries DWARF debug information.
has_debug_info() {
  "${PACKAGE_READELF:-readelf}" -S "$1" 2>/dev/null | grep -q '\.debug_info'
}

# debian_only: the files that only Debian's packages carry, as find lists them below a prefix.
debian_only() {
  (cd "$1" && find . \( -path ./share/lintian -o -path ./share/doc/wxdhost -o \
    -path ./share/doc/idea-wxd-dev -o -name copyright -o -name changelog.gz \) -print)
}

case $group in
install)
  installed_prefix
  module=$prefix/$PACKAGE_MODULEDIR/IDEA.wxd
  tool=$prefix/$PACKAGE_BINDIR/wxdhost$exe
  for file in "$PACKAGE_INCLUDEDIR/idea_driver.h" "$PACKAGE_MODULEDIR/IDEA.wxd" \
      "$PACKAGE_BINDIR/wxdhost$exe" "$PACKAGE_DOCDIR/README.md" "$PACKAGE_DOCDIR/LICENSE" \
      "$PACKAGE_DOCDIR/CHANGELOG.md" "$PACKAGE_DOCDIR/docs/host-abi.md" \
      "$PACKAGE_DOCDIR/examples/example_host.c" "$PACKAGE_LIBDIR/cmake/IdeaWxd/IdeaWxdConfig.cmake" \
      "$PACKAGE_LIBDIR/cmake/IdeaWxd/IdeaWxdConfigVersion.cmake" \
      "$PACKAGE_LIBDIR/pkgconfig/idea-wxd.pc"; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
  done
  # The installed header carries the project's version.
  IFS=. read -r major minor patch <<<"$PACKAGE_VERSION"
  for part in "MAJOR $major" "MINOR $minor" "PATCH $patch"; do
    grep -Eq "^#define IDEA_DRIVER_VERSION_${part}\$" "$prefix/$PACKAGE_INCLUDEDIR/idea_driver.h" ||
      fail "installed header lacks IDEA_DRIVER_VERSION_${part% *} ${part#* }"
  done
  if [ -z "$exe" ]; then
    # Symbols and the tool's debug information stay for a distribution to split off, unless
    # the install is asked to strip.
    for file in "share/man/man1/wxdhost.1.gz" "share/bash-completion/completions/wxdhost"; do
      [ -f "$prefix/$file" ] || fail "not installed: $file"
    done
    for file in "$module" "$tool"; do
      not_stripped "$file" || fail "installed ${file##*/} lost its symbols without --strip"
    done
    has_debug_info "$tool" || fail "installed wxdhost has no debug information"
    cmake --install "$PACKAGE_BUILD" --prefix "$work/stripped" --strip >install.log 2>&1 ||
      fail "cmake --install --strip: $(tail -n 5 install.log)"
    for file in "$PACKAGE_MODULEDIR/IDEA.wxd" "$PACKAGE_BINDIR/wxdhost"; do
      not_stripped "$work/stripped/$file" && fail "--strip left ${file##*/} its symbols"
      has_debug_info "$work/stripped/$file" && fail "--strip left ${file##*/} its debug information"
    done
    not_stripped "$PACKAGE_BUILD/IDEA.wxd" || fail "the build's own module lost its symbols"
    # Debian's files go into its packages alone (archive below).
    [ -z "$(debian_only "$prefix")" ] && [ -z "$(debian_only "$work/stripped")" ] ||
      fail "a plain install carries Debian's files: $(debian_only "$prefix" | paste -sd ' ')"
  fi
  # The tool finds the module installed with it, and --module still overrides that.
  "${runner[@]}" "$tool" --version >version.txt 2>&1
  grep -q "^wxdhost $PACKAGE_VERSION" version.txt || fail "wxdhost --version: $(cat version.txt)"
  "${runner[@]}" "$tool" info >info.txt 2>&1 || fail "wxdhost info: $(head -n 3 info.txt)"
  grep -q "IDEA/CBC WEXA Driver 2.0" info.txt || fail "wxdhost info: $(head -n 3 info.txt)"
  tool_works "$tool" installed
  "${runner[@]}" "$tool" info --module "$work/none.wxd" >info.txt 2>&1 &&
    fail "wxdhost info --module of a missing file succeeded"
  grep -q none.wxd info.txt || fail "--module did not override the default: $(cat info.txt)"

  # Components, as Debian splits them: the module with the documents, the files to build a host
  # against it, the tool with its manual.
  install_to "$work/module-only" module
  [ -f "$work/module-only/$PACKAGE_MODULEDIR/IDEA.wxd" ] || fail "component module lacks IDEA.wxd"
  [ -f "$work/module-only/$PACKAGE_DOCDIR/README.md" ] || fail "component module lacks README"
  [ -e "$work/module-only/$PACKAGE_INCLUDEDIR/idea_driver.h" ] && fail "component module holds the header"
  [ -e "$work/module-only/$PACKAGE_BINDIR/wxdhost$exe" ] && fail "component module holds the tool"
  [ -e "$work/module-only/$PACKAGE_DOCDIR/examples" ] && fail "component module holds the examples"
  install_to "$work/dev-only" dev
  [ -f "$work/dev-only/$PACKAGE_INCLUDEDIR/idea_driver.h" ] || fail "component dev lacks the header"
  [ -f "$work/dev-only/$PACKAGE_LIBDIR/pkgconfig/idea-wxd.pc" ] || fail "component dev lacks idea-wxd.pc"
  [ -e "$work/dev-only/$PACKAGE_MODULEDIR/IDEA.wxd" ] && fail "component dev holds the module"
  install_to "$work/tool-only" tool
  tool_files=$(cd "$work/tool-only" && find . -type f | sort)
  expected="./$PACKAGE_BINDIR/wxdhost$exe"
  [ -z "$exe" ] && expected=$(printf '%s\n' "$expected" ./share/bash-completion/completions/wxdhost \
    ./share/man/man1/wxdhost.1.gz | sort)
  [ "$tool_files" = "$expected" ] || fail "component tool is not the tool and its manual: $tool_files"
  ;;

cmake)
  installed_prefix
  config=(-G "$PACKAGE_CMAKE_GENERATOR" -DCMAKE_C_COMPILER="$PACKAGE_CC"
    -DIdeaWxd_DIR="$prefix/$PACKAGE_LIBDIR/cmake/IdeaWxd"
    -DEXPECTED_VERSION="$PACKAGE_VERSION"
    -DEXAMPLE_SOURCE="$prefix/$PACKAGE_DOCDIR/examples/example_host.c")
  [ -n "${PACKAGE_TOOLCHAIN:-}" ] && config+=(-DCMAKE_TOOLCHAIN_FILE="$PACKAGE_TOOLCHAIN")
  if ! cmake -S "$PACKAGE_SOURCE/tests/package/consumer" -B consumer "${config[@]}" \
      >configure.log 2>&1; then
    fail "consumer: configure: $(tail -n 20 configure.log)"
  elif ! cmake --build consumer >build.log 2>&1; then
    fail "consumer: build: $(tail -n 20 build.log)"
  else
    grep -qx "version=$PACKAGE_VERSION" consumer/package.txt ||
      fail "IdeaWxd_VERSION: $(cat consumer/package.txt)"
    grep -qx "module=$prefix/$PACKAGE_MODULEDIR/IDEA.wxd" consumer/package.txt ||
      fail "IdeaWxd::module: $(cat consumer/package.txt)"
    grep -qx "include=$prefix/$PACKAGE_INCLUDEDIR" consumer/package.txt ||
      fail "IdeaWxd_INCLUDE_DIR: $(cat consumer/package.txt)"
    [ -f "consumer/IDEA.wxd" ] || fail "IdeaWxd::module was not copied beside the host"
    # Run from another folder: the host finds the module beside itself, not in the current one.
    host_works "$work/consumer/example_host$exe" "" "find_package"
  fi
  # A package of another major version is refused.
  cmake -S "$PACKAGE_SOURCE/tests/package/consumer" -B consumer-next "${config[@]}" \
    -DEXPECTED_VERSION="$((${PACKAGE_VERSION%%.*} + 1)).0" >configure.log 2>&1 &&
    fail "find_package accepted version $((${PACKAGE_VERSION%%.*} + 1)).0"
  ;;

pkgconfig)
  installed_prefix
  export PKG_CONFIG_PATH=$prefix/$PACKAGE_LIBDIR/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent
  version=$(pkg-config --modversion idea-wxd) || fail "pkg-config finds no idea-wxd"
  [ "$version" = "$PACKAGE_VERSION" ] || fail "idea-wxd.pc has version $version"
  module=$(pkg-config --variable=module idea-wxd)
  case $module in /*) ;; *) fail "module variable is no full path: $module" ;; esac
  [ "$module" -ef "$prefix/$PACKAGE_MODULEDIR/IDEA.wxd" ] || fail "module variable: $module"
  read -r -a cflags <<<"$(pkg-config --cflags idea-wxd)"
  read -r -a libs <<<"$(pkg-config --libs idea-wxd)"
  read -r -a target_flags <<<"${PACKAGE_CFLAGS:-}"
  [ -n "$exe" ] && libs+=(-lbcrypt)
  if ! "$PACKAGE_CC" "${target_flags[@]}" -std=c99 -Wall -Wextra -pedantic -Werror "${cflags[@]}" \
      -o "example_host$exe" "$prefix/$PACKAGE_DOCDIR/examples/example_host.c" "${libs[@]}" \
      >build.log 2>&1; then
    fail "pkg-config host: build: $(head -n 20 build.log)"
  else
    host_works "./example_host$exe" "$module" "pkg-config"
  fi
  ;;

archive)
  cpack --config "$PACKAGE_BUILD/CPackConfig.cmake" -B "$work/out" >cpack.log 2>&1 ||
    fail "cpack: $(tail -n 20 cpack.log)"
  read -r -a generators <<<"$PACKAGE_GENERATORS"
  for generator in "${generators[@]}"; do
    case $generator in
    ZIP | TGZ)
      if [ "$generator" = ZIP ]; then file=$work/out/$PACKAGE_NAME.zip; else file=$work/out/$PACKAGE_NAME.tar.gz; fi
      [ -f "$file" ] || { fail "no archive ${file##*/}: $(ls "$work/out")"; continue; }
      unpacked=$work/unpacked-$generator
      mkdir "$unpacked"
      (cd "$unpacked" && cmake -E tar xf "$file") || fail "cannot unpack ${file##*/}"
      [ "$(ls "$unpacked")" = "$PACKAGE_NAME" ] || fail "${file##*/}: not one folder: $(ls "$unpacked")"
      root=$unpacked/$PACKAGE_NAME
      for f in "$PACKAGE_BINDIR/wxdhost$exe" "$PACKAGE_MODULEDIR/IDEA.wxd" \
          "$PACKAGE_INCLUDEDIR/idea_driver.h" "$PACKAGE_DOCDIR/README.md" "$PACKAGE_DOCDIR/LICENSE"; do
        [ -f "$root/$f" ] || fail "${file##*/} lacks $f"
      done
      if [ "$generator" = ZIP ]; then
        # Whatever the tool imports is either in the archive or part of Windows itself; Wine
        # below then shows that it starts from an empty folder.
        "$PACKAGE_OBJDUMP" -p "$root/$PACKAGE_BINDIR/wxdhost.exe" | sed -n 's/^\s*DLL Name: //p' |
          while read -r dll; do
            case ${dll,,} in
            kernel32.dll | msvcrt.dll | bcrypt.dll | advapi32.dll | user32.dll | ntdll.dll | \
              ws2_32.dll | api-ms-win-*) ;;
            *) [ -f "$root/$PACKAGE_BINDIR/$dll" ] || echo "$dll" ;;
            esac
          done >missing.txt
        [ -s missing.txt ] && fail "wxdhost.exe needs DLLs the zip lacks: $(cat missing.txt)"
      fi
      [ -z "$exe" ] && [ -n "$(debian_only "$root")" ] &&
        fail "${file##*/} carries Debian's files: $(debian_only "$root" | paste -sd ' ')"
      tool_works "$root/$PACKAGE_BINDIR/wxdhost$exe" "${file##*/}"
      ;;
    DEB)
      # Three packages, split as Debian would: the module, the development files, the tool;
      # each with its files in a documentation folder of its own, and its Multi-Arch field.
      declare -A holds=(
        [idea-wxd]="usr/$PACKAGE_MODULEDIR/IDEA.wxd usr/share/doc/idea-wxd/README.md
          usr/share/doc/idea-wxd/docs/host-abi.md usr/share/lintian/overrides/idea-wxd"
        [idea-wxd-dev]="usr/$PACKAGE_INCLUDEDIR/idea_driver.h usr/$PACKAGE_LIBDIR/pkgconfig/idea-wxd.pc
          usr/$PACKAGE_LIBDIR/cmake/IdeaWxd/IdeaWxdConfig.cmake usr/share/doc/idea-wxd-dev/examples/example_host.c"
        [wxdhost]="usr/$PACKAGE_BINDIR/wxdhost usr/share/man/man1/wxdhost.1.gz
          usr/share/bash-completion/completions/wxdhost")
      declare -A multiarch=([idea-wxd]=same [idea-wxd-dev]=same [wxdhost]=foreign)
      arch=$(dpkg --print-architecture)
      for package in "${!holds[@]}"; do
        deb=$work/out/${package}_${PACKAGE_VERSION}_$arch.deb
        [ -f "$deb" ] || { fail "no $package .deb: $(ls "$work/out")"; continue; }
        [ "$(dpkg-deb -f "$deb" Version)" = "$PACKAGE_VERSION" ] ||
          fail "${deb##*/}: Version $(dpkg-deb -f "$deb" Version)"
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "${multiarch[$package]}" ] ||
          fail "${deb##*/}: Multi-Arch '$(dpkg-deb -f "$deb" Multi-Arch)', expected ${multiarch[$package]}"
        dpkg-deb -f "$deb" Maintainer | grep -Eq '^[^<>]+ <[^@<> ]+@[^<> ]+>$' ||
          fail "${deb##*/}: Maintainer without an address: $(dpkg-deb -f "$deb" Maintainer)"
        dpkg-deb -f "$deb" Description | awk 'length($0) > 80 { bad = 1 } END { exit bad }' ||
          fail "${deb##*/}: a description line over 80 columns"
        dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x ${deb##*/}"
        dpkg-deb -c "$deb" >contents.txt
        for f in ${holds[$package]} usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz; do
          grep -q " \./$f\$" contents.txt || fail "${deb##*/} lacks /$f"
        done
        # Documentation only in the package's own folder, and the licence only in copyright.
        grep -E ' \./usr/share/doc/[^/]+/' contents.txt | grep -v " \./usr/share/doc/$package/" |
          grep -q . && fail "${deb##*/} has files in another package's documentation folder"
        grep -q '/LICENSE$' contents.txt && fail "${deb##*/} holds LICENSE beside its copyright file"
      done
      dpkg-deb -f "$work/out/wxdhost_"*.deb Depends | grep -q "idea-wxd (= $PACKAGE_VERSION)" ||
        fail "wxdhost does not depend on its module: $(dpkg-deb -f "$work/out/wxdhost_"*.deb Depends)"
      tool=$work/root/usr/$PACKAGE_BINDIR/wxdhost
      tool_works "$tool" "wxdhost .deb"
      # The man page names the package's own paths.
      zcat "$work/root/usr/share/man/man1/wxdhost.1.gz" | grep -q '^\.I /usr/share/doc/idea\\-wxd/docs/$' ||
        fail "the packaged man page does not name /usr/share/doc/idea-wxd/docs/"
      # Hardened as Debian's builds are: checked C library calls, the stack protector, every
      # symbol bound at load and the relocations read-only after.
      "$PACKAGE_READELF" --dyn-syms -W "$tool" >symbols.txt
      grep -Eq ' __[a-z_]+_chk(@|$)' symbols.txt || fail "wxdhost .deb calls no checked C library function"
      grep -q ' __stack_chk_fail' symbols.txt || fail "wxdhost .deb has no stack protector"
      "$PACKAGE_READELF" -d -l -W "$tool" >dynamic.txt
      grep -q 'GNU_RELRO' dynamic.txt || fail "wxdhost .deb has no read-only relocations"
      grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' dynamic.txt || fail "wxdhost .deb binds lazily"
      # Stripped, its debug information in the -dbgsym package under its build ID.
      not_stripped "$tool" && fail "wxdhost .deb is not stripped"
      id=$("$PACKAGE_READELF" -n "$tool" | sed -n 's/^ *Build ID: //p')
      ddeb=$work/out/wxdhost-dbgsym_${PACKAGE_VERSION}_$arch.ddeb
      if [ -z "$id" ] || [ ! -f "$ddeb" ]; then
        fail "no wxdhost-dbgsym package or no build ID: $(ls "$work/out")"
      else
        dpkg-deb -x "$ddeb" "$work/dbgsym" || fail "dpkg-deb -x ${ddeb##*/}"
        has_debug_info "$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ||
          fail "${ddeb##*/} lacks the debug information of build ID $id"
      fi
      # Debian's own check, pedantic and with its notes: nothing, but for the overrides with
      # their reasons (cmake/debian/idea-wxd.lintian-overrides).
      if command -v lintian >/dev/null; then
        lintian --allow-root --pedantic -I --tag-display-limit 0 "$work"/out/*.deb >lintian.txt 2>&1
        grep -E '^[EWIPX]: ' lintian.txt >lintian-bad.txt && fail "lintian: $(cat lintian-bad.txt)"
      else
        echo "note: lintian is not installed; the .deb packages were not checked by it"
      fi
      ;;
    *) fail "no check for the CPack generator $generator" ;;
    esac
  done
  ;;

module-only)
  # CLI11 hidden from every search: the tool is skipped with a note, and the module builds.
  if ! cmake -S "$PACKAGE_SOURCE" -B module-only -G "$PACKAGE_CMAKE_GENERATOR" \
      -DCMAKE_C_COMPILER="$PACKAGE_CC" -DCMAKE_CXX_COMPILER="$PACKAGE_CXX" \
      -DIDEA_BUILD_TESTS=OFF -DIDEA_BUILD_BENCHMARKS=OFF \
      "-DCMAKE_IGNORE_PATH=/usr/include;/usr/local/include" -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON       >configure.log 2>&1; then
    fail "module-only: configure: $(tail -n 20 configure.log)"
  else
    grep -q "wxdhost: tool dependencies missing, wxdhost not built: CLI11" configure.log ||
      fail "module-only: no note of the missing CLI11: $(grep -i wxdhost configure.log)"
    cmake --build module-only >build.log 2>&1 ||
      fail "module-only: build: $(tail -n 20 build.log)"
    [ -f module-only/IDEA.wxd ] || fail "module-only: no IDEA.wxd"
    [ -e module-only/wxdhost ] && fail "module-only: wxdhost was built"
    cmake --install module-only --prefix "$work/prefix" --component module >install.log 2>&1 ||
      fail "module-only: install: $(tail -n 20 install.log)"
    [ -f "$work/prefix/$PACKAGE_MODULEDIR/IDEA.wxd" ] || fail "module-only: IDEA.wxd not installed"
  fi
  ;;

manual)
  # The man page as man shows it: every section, no complaint from groff, and every option the
  # tool's own help lists.
  page=$PACKAGE_BUILD/docs/wxdhost.1
  [ -f "$page" ] || fail "no man page at $page"
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >page.txt 2>warnings.txt ||
    fail "man -l: $(head -n 5 warnings.txt)"
  [ -s warnings.txt ] && fail "man -l warns: $(head -n 5 warnings.txt)"
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS FILES "EXIT STATUS" ENVIRONMENT \
      EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" page.txt || fail "man page: no section $section"
  done
  grep -q "idea-wxd $PACKAGE_VERSION" page.txt || fail "man page: not of version $PACKAGE_VERSION"
  # Its paths are those of the prefix the build installs to.
  for path in "$PACKAGE_PREFIX/$PACKAGE_MODULEDIR/IDEA.wxd" "$PACKAGE_PREFIX/$PACKAGE_DOCDIR/docs/"; do
    grep -qF -- "$path" page.txt || fail "man page: no $path"
  done
  tool=$PACKAGE_BUILD/wxdhost
  commands="info selftest check encrypt decrypt keygen bench"
  for command in $commands; do
    grep -Eq "^ +$command( |\$)" page.txt || fail "man page: no command $command"
    for option in $("$tool" "$command" --help | grep -Eo -- '--[a-z][a-z-]+' | sort -u); do
      grep -q -- "$option" page.txt || fail "man page: no $option (wxdhost $command --help has it)"
    done
  done

  # The completion, sourced into a bash of its own: the words it offers at each point.
  completion=$PACKAGE_SOURCE/docs/wxdhost.bash-completion
  mkdir -p files/sub && touch files/a.wxd files/b.txt
  # complete_at LINE: the words _wxdhost offers for the last word of LINE (empty after a space).
  complete_at() {
    (
      cd files || exit 1
      # shellcheck disable=SC1090
      source "$completion" || exit 1
      read -r -a COMP_WORDS <<<"$1"
      [ "${1: -1}" = " " ] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _wxdhost
      printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
    )
  }
  expect_completion() {
    local got
    got=$(complete_at "$1")
    [ "$got" = "$2" ] || fail "completion of '$1': '$got', expected '$2'"
  }
  bash -c "source '$completion' && complete -p wxdhost" >/dev/null 2>&1 ||
    fail "the completion registers nothing for wxdhost"
  expect_completion "wxdhost " "$(printf '%s\n' $commands --help --version | sort | paste -sd ' ')"
  expect_completion "wxdhost enc" "encrypt"
  expect_completion "wxdhost decrypt --al" "--allow-unauthenticated"
  expect_completion "wxdhost info --module " "a.wxd sub"
  expect_completion "wxdhost encrypt --key-file k.key b" "b.txt"
  expect_completion "wxdhost keygen " "a.wxd b.txt sub"
  expect_completion "wxdhost selftest " ""
  # Each command's options, as its help lists them.
  for command in $commands; do
    want=$("$tool" "$command" --help | grep -Eo -- '^ +(-h,)?--[a-z][a-z-]+' | sed 's/.*--/--/' |
      sort -u | paste -sd ' ')
    expect_completion "wxdhost $command --" "$want"
  done
  ;;

packager)
  # configure NAME ARGS...: the source tree configured as a distribution's build does, without
  # presets; the benchmarks are left out only to keep the test short.
  configure() {
    local name=$1
    shift
    cmake -S "$PACKAGE_SOURCE" -B "$name" -G "$PACKAGE_CMAKE_GENERATOR" \
      -DCMAKE_C_COMPILER="$PACKAGE_CC" -DCMAKE_CXX_COMPILER="$PACKAGE_CXX" \
      -DIDEA_BUILD_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$name.log" 2>&1 ||
      fail "$name: configure: $(tail -n 20 "$name.log")"
  }
  # GoogleTest's sources hidden: the installed package serves, and the tests in it are there.
  configure gtest-package -DIDEA_GTEST_SOURCE_DIR="$work/no-googletest"
  grep -q "GoogleTest not found" gtest-package.log &&
    fail "gtest-package: GoogleTest's package was not found: $(grep -i gtest gtest-package.log)"
  cmake --build gtest-package --target help >targets.txt 2>&1
  grep -q 'cipher_tests' targets.txt || fail "gtest-package: no cipher_tests target"
  # Warnings are no errors outside the presets.
  grep -q '^IDEA_WERROR:BOOL=OFF$' gtest-package/CMakeCache.txt || fail "IDEA_WERROR is not off"
  grep -q -- '-Werror' gtest-package/compile_commands.json &&
    fail "-Werror in a build without the presets: $(grep -m1 -- -Werror gtest-package/compile_commands.json)"
  # Neither the package nor the sources: a note, and the other tests still there.
  configure gtest-none -DIDEA_GTEST_SOURCE_DIR="$work/no-googletest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  grep -q "tests: GoogleTest not found" gtest-none.log ||
    fail "gtest-none: no note of the missing GoogleTest: $(tail -n 5 gtest-none.log)"
  cmake --build gtest-none --target help >targets.txt 2>&1
  grep -q 'cipher_tests' targets.txt && fail "gtest-none: cipher_tests without GoogleTest"
  ctest --test-dir gtest-none -N >tests.txt 2>&1
  grep -q 'wxdhost.usage' tests.txt || fail "gtest-none: the tests outside GoogleTest are gone too"
  ;;

*)
  echo "unknown group $group" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$group: $failures failures"; exit 1; }
echo "$group: ok"
