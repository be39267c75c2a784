#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree and the release archives. One group per CTest test: package_test.sh GROUP
#   install    cmake --install, the prefix moved: layout, components, stripping, the tool
#   cmake      a host project against the moved prefix through find_package(IdeaWxd)
#   pkgconfig  a host compiled with the flags and the module path of idea-wxd.pc
#   archive    the CPack archives unpacked into empty folders, the tool run from there
#   module-only  the source tree configured without tests, benchmarks or the tool's CLI11
#
# Environment (set by tests/package/CMakeLists.txt): PACKAGE_BUILD, PACKAGE_SOURCE,
# PACKAGE_WORK, PACKAGE_VERSION, PACKAGE_NAME (archive name), PACKAGE_GENERATORS, the install
# folders PACKAGE_{BINDIR,LIBDIR,INCLUDEDIR,DOCDIR,MODULEDIR}, PACKAGE_EXE_SUFFIX, the build's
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

# tool_works TOOL: the self-test and a round trip through a file, from TOOL's own folder.
tool_works() {
  local tool=$1 name=$2
  "${runner[@]}" "$tool" selftest >selftest.txt 2>&1 ||
    fail "$name: selftest: $(head -n 3 selftest.txt)"
  printf '000102030405060708090a0b0c0d0e0f\n' >key.hex
  { printf 'a file for the round trip\n'; head -c 70001 /dev/urandom; } >plain.bin
  "${runner[@]}" "$tool" encrypt --key-file key.hex plain.bin cipher.bin 2>err.txt ||
    fail "$name: encrypt: $(cat err.txt)"
  "${runner[@]}" "$tool" decrypt --key-file key.hex cipher.bin back.bin 2>err.txt ||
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

case $group in
install)
  installed_prefix
  module=$prefix/$PACKAGE_MODULEDIR/IDEA.wxd
  tool=$prefix/$PACKAGE_BINDIR/wxdhost$exe
  for file in "$PACKAGE_INCLUDEDIR/idea_driver.h" "$PACKAGE_MODULEDIR/IDEA.wxd" \
      "$PACKAGE_BINDIR/wxdhost$exe" "$PACKAGE_DOCDIR/README.md" "$PACKAGE_DOCDIR/LICENSE" \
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
    for file in "$module" "$tool"; do
      not_stripped "$file" && fail "installed ${file##*/} is not stripped"
    done
    not_stripped "$PACKAGE_BUILD/IDEA.wxd" || fail "the build's own module lost its symbols"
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

  # Components: the module alone is the header, the module and the package files.
  install_to "$work/module-only" module
  [ -f "$work/module-only/$PACKAGE_MODULEDIR/IDEA.wxd" ] || fail "component module lacks IDEA.wxd"
  [ -f "$work/module-only/$PACKAGE_INCLUDEDIR/idea_driver.h" ] ||
    fail "component module lacks the header"
  [ -e "$work/module-only/$PACKAGE_BINDIR/wxdhost$exe" ] && fail "component module holds the tool"
  [ -e "$work/module-only/$PACKAGE_DOCDIR/examples" ] && fail "component module holds the examples"
  install_to "$work/tool-only" tool
  [ "$(cd "$work/tool-only" && find . -type f)" = "./$PACKAGE_BINDIR/wxdhost$exe" ] ||
    fail "component tool is not the tool alone: $(cd "$work/tool-only" && find . -type f)"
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
      tool_works "$root/$PACKAGE_BINDIR/wxdhost$exe" "${file##*/}"
      ;;
    DEB)
      debs=("$work"/out/*.deb)
      [ -f "${debs[0]}" ] || { fail "no .deb: $(ls "$work/out")"; continue; }
      deb=${debs[0]}
      [ "$(dpkg-deb -f "$deb" Version)" = "$PACKAGE_VERSION" ] ||
        fail "${deb##*/}: Version $(dpkg-deb -f "$deb" Version)"
      [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "${deb##*/}: Architecture $(dpkg-deb -f "$deb" Architecture)"
      dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x ${deb##*/}"
      for f in "usr/$PACKAGE_BINDIR/wxdhost" "usr/$PACKAGE_MODULEDIR/IDEA.wxd" \
          "usr/$PACKAGE_INCLUDEDIR/idea_driver.h" "usr/$PACKAGE_LIBDIR/pkgconfig/idea-wxd.pc"; do
        [ -f "$work/root/$f" ] || fail "${deb##*/} lacks /$f"
      done
      tool_works "$work/root/usr/$PACKAGE_BINDIR/wxdhost" "${deb##*/}"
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
      "-DCMAKE_IGNORE_PATH=/usr/include;/usr/local/include" >configure.log 2>&1; then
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

*)
  echo "unknown group $group" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$group: $failures failures"; exit 1; }
echo "$group: ok"
