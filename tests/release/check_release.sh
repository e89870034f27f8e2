#!/usr/bin/env bash
# The release files of a build folder, made with CPack into folders of their own (the build's
# binaries are used as they are: nothing is compiled):
#
#   check_release.sh reproducible CPACK BUILD SOURCE
#     Packages twice, under other time zones, umasks and locales and at other times, and compares
#     the two sets byte for byte (diffoscope tells why where they differ, when it is installed).
#     Checks SHA256SUMS with sha256sum -c, that no program holds the build's or the source's
#     folder, and that every Windows program's link time is 0 or the commit's time.
#
#   check_release.sh version CPACK BUILD SOURCE VERSION COMMIT CLI RUNNER
#     Everything names the project's version: the packages' names, the .deb's Version, the
#     manual pages, packaging/linux/changelog, the Windows version resource (with the commit)
#     and CLI --version (with the commit). RUNNER: "native", a wrapper that runs CLI (Wine), or
#     "-" where CLI cannot run here.
#
#   check_release.sh signed CPACK BUILD SOURCE OUT VERSION COMMIT [RUNNER]
#     Signs the zips with a throwaway self-signed certificate (scripts/sign-release.sh) and
#     checks that osslsigncode verify passes for every .exe and .dll in them, fails for the
#     unsigned ones and for a signature by another key, and that the signed SHA256SUMS checks.
#     With RUNNER (Wine), the signed command-line program of the demo zip runs and applies the
#     sample to the signed simulator beside it. Leaves the signed demo folder in OUT/demo for the
#     end-to-end row that runs the signed window program.
set -uo pipefail
mode=${1:?usage: see the top of check_release.sh}
cpack=$2 build=$3 source=$4
shift 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] && echo "$1"
  [ "$failures" -eq 0 ]
  exit
}

# package DIR [env...]: the build's release files made into DIR, under the environment given.
package() {
  local dir=$1
  shift
  mkdir -p "$dir"
  if ! env "$@" "$cpack" --config "$build/CPackConfig.cmake" -B "$dir" >"$dir.log" 2>&1; then
    cat "$dir.log"
    echo "FAIL: cpack ($*)"
    exit 1
  fi
  rm -rf "$dir/_CPack_Packages"
}
# release_files DIR: the release files of a folder, one a line.
release_files() { (cd "$1" && find . -maxdepth 1 -type f \( -name '*.zip' -o -name '*.deb' -o -name '*.tar.gz' \) -printf '%P\n' | LC_ALL=C sort); }
unpack() {  # unpack PACKAGE DIR
  mkdir -p "$2"
  case $1 in
    *.zip) (cd "$2" && cmake -E tar xf "$1") ;;
    *.deb) dpkg-deb -x "$1" "$2" ;;
    *.tar.gz) tar -xzf "$1" -C "$2" ;;
  esac
}
is_program() {  # PE or ELF
  local magic
  magic=$(head -c4 "$1" | od -An -tx1 | tr -d ' \n')
  [[ $magic == 4d5a* || $magic == 7f454c46 ]]
}
pe_link_time() {  # the PE header's TimeDateStamp
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tu4 -j$((pe + 8)) -N4 "$1" | tr -d ' '
}

case $mode in
reproducible)
  # Two runs at least two seconds apart (a zip entry's time has two-second steps), on opposite
  # sides of the date line, with umasks that differ in every group and other bit.
  package "$work/a" TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 sh -c 'umask 022; exec "$@"' sh
  sleep 2
  package "$work/b" TZ=America/Adak LC_ALL=C sh -c 'umask 077; exec "$@"' sh
  files=$(release_files "$work/a")
  [ -n "$files" ] || { fail "cpack made no release files"; finish ""; }
  epoch=$(sed -n 's/^set(CPACK_ZO_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' "$build/CPackConfig.cmake")
  [ -n "$epoch" ] || fail "the build's CPack configuration names no time"
  [ "$files" = "$(release_files "$work/b")" ] || fail "the two runs made other files: $(release_files "$work/b" | tr '\n' ' ')"
  while IFS= read -r file; do
    if cmp -s "$work/a/$file" "$work/b/$file"; then
      echo "same bytes: $file $(sha256sum <"$work/a/$file" | cut -c1-64)"
    else
      fail "$file differs between the two runs"
      if command -v diffoscope >/dev/null; then
        timeout 300 diffoscope --text - "$work/a/$file" "$work/b/$file" | head -60
      fi
    fi
  done <<<"$files"
  for run in a b; do
    [ -f "$work/$run/SHA256SUMS" ] || { fail "no SHA256SUMS beside the release files"; continue; }
    [ "$(cut -c67- "$work/$run/SHA256SUMS")" = "$files" ] ||
      fail "SHA256SUMS does not list exactly the release files: $(cut -c67- "$work/$run/SHA256SUMS" | tr '\n' ' ')"
    (cd "$work/$run" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails"
  done
  # What the packages hold: no folder of this machine, no link time.
  while IFS= read -r file; do
    unpack "$work/a/$file" "$work/unpacked/$file"
    while IFS= read -r -d '' program; do
      is_program "$program" || continue
      name="$file: ${program#"$work/unpacked/$file/"}"
      if grep -a -q -F -e "$source" -e "$build" "$program"; then
        fail "$name holds the folder $(grep -a -o -F -e "$source" -e "$build" "$program" | head -1)"
      fi
      if [[ $(head -c2 "$program") == MZ ]]; then
        time=$(pe_link_time "$program")
        [ "$time" = 0 ] || [ "$time" = "$epoch" ] ||
          fail "$name has the link time $time in its PE header, not 0 or the commit's $epoch"
      fi
    done < <(find "$work/unpacked/$file" -type f -print0)
  done <<<"$files"
  finish "the release files are the same bytes from both runs, SHA256SUMS checks"
  ;;

version)
  version=$1 commit=$2 cli=$3 runner=$4
  package "$work/out"
  files=$(release_files "$work/out")
  [ -n "$files" ] || fail "cpack made no release files"
  while IFS= read -r file; do
    [[ $file == *"$version"* ]] || fail "$file does not name the version $version"
  done <<<"$files"
  # The command-line program.
  expected="zoconfig-cli $version (commit $commit)"
  case $runner in
    -) actual=$expected ;;
    native) actual=$("$cli" --version 2>&1) ;;
    *) actual=$("$runner" "$cli" --version 2>&1 | tr -d '\r') ;;
  esac
  [ "$actual" = "$expected" ] || fail "--version says \"$actual\", not \"$expected\""
  [[ $commit =~ ^[0-9a-f]{12}$ || $commit == unknown ]] || fail "the commit is \"$commit\""
  # The changelog's newest entry.
  top=$(head -1 "$source/packaging/linux/changelog")
  [[ $top == "zoconfig ($version) "* ]] || fail "packaging/linux/changelog begins with \"$top\", not version $version"
  for file in $files; do
    unpack "$work/out/$file" "$work/unpacked/$file"
    root=$work/unpacked/$file
    case $file in
      *.deb)
        deb_version=$(dpkg-deb -f "$work/out/$file" Version)
        [ "$deb_version" = "$version" ] || fail "$file has Version $deb_version"
        zcmp -s "$root/usr/share/doc/zoconfig/changelog.gz" "$source/packaging/linux/changelog" ||
          fail "$file does not hold packaging/linux/changelog"
        pages=0
        for page in "$root"/usr/share/man/man1/*.1.gz; do
          [ -f "$page" ] || continue
          pages=$((pages + 1))
          th=$(zcat "$page" | grep -m1 '^\.TH')
          [[ $th == *"\"ZOConfig $version\""* ]] || fail "$(basename "$page") has the heading $th"
        done
        [ "$pages" -gt 0 ] || fail "$file holds no manual page"
        ;;
      *.zip)
        while IFS= read -r -d '' exe; do
          # The version resource's texts are UTF-16: name, then value.
          texts=$(strings -el "$exe")
          for pair in "FileVersion:$version.0" "ProductVersion:$version (commit $commit)"; do
            grep -A1 -x -F "${pair%%:*}" <<<"$texts" | tail -1 | grep -q -x -F "${pair#*:}" ||
              fail "${exe#"$work/unpacked/"}: ${pair%%:*} is not \"${pair#*:}\""
          done
        done < <(find "$root" -name ZOConfig.exe -print0)
        ;;
    esac
  done
  finish "the packages, the programs, the manual pages and the changelog name version $version"
  ;;

signed)
  out=$1 version=$2 commit=$3 runner=${4:-}
  command -v osslsigncode >/dev/null || { echo "FAIL: osslsigncode is missing"; exit 1; }
  package "$work/unsigned"
  zips=("$work"/unsigned/*.zip)
  [ -f "${zips[0]}" ] || { echo "FAIL: cpack made no zips"; exit 1; }
  # A throwaway code-signing certificate, made here and never kept.
  make_cert() {  # make_cert NAME
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ZOConfig test signing $1" \
      -addext extendedKeyUsage=codeSigning -keyout "$work/$1.key" -out "$work/$1.pem" 2>"$work/openssl.log" ||
      { cat "$work/openssl.log"; echo "FAIL: openssl"; exit 1; }
  }
  make_cert maker
  make_cert stranger
  rm -rf "$out"
  ZO_SIGN_CERT=$work/maker.pem ZO_SIGN_KEY=$work/maker.key ZO_SIGN_CAFILE=$work/maker.pem \
    bash "$source/scripts/sign-release.sh" "$out/zips" "${zips[@]}" || fail "sign-release.sh failed"
  (cd "$out/zips" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c fails on the signed zips' SHA256SUMS"
  programs=0
  for zip in "${zips[@]}"; do
    name=$(basename "$zip")
    [ -f "$out/zips/$name" ] || { fail "no signed $name"; continue; }
    unpack "$zip" "$work/plain/$name"
    unpack "$out/zips/$name" "$work/signed/$name"
    # The same entries, in the same order.
    [ "$(cmake -E tar tf "$zip")" = "$(cmake -E tar tf "$out/zips/$name")" ] ||
      fail "the signed $name holds other entries than the unsigned one"
    while IFS= read -r -d '' program; do
      rel=${program#"$work/signed/$name/"}
      programs=$((programs + 1))
      osslsigncode verify -CAfile "$work/maker.pem" -in "$program" >"$work/verify.log" 2>&1 ||
        { fail "$name: $rel does not verify"; cat "$work/verify.log"; }
      grep -q 'Message digest algorithm *: SHA256' "$work/verify.log" ||
        fail "$name: $rel is not signed with SHA-256"
      if osslsigncode verify -CAfile "$work/stranger.pem" -in "$program" >/dev/null 2>&1; then
        fail "$name: $rel verifies against a certificate that did not sign it"
      fi
      if osslsigncode verify -CAfile "$work/maker.pem" -in "$work/plain/$name/$rel" >/dev/null 2>&1; then
        fail "$name: the unsigned $rel verifies"
      fi
    done < <(find "$work/signed/$name" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
    # Everything else is the same bytes.
    while IFS= read -r -d '' other; do
      rel=${other#"$work/signed/$name/"}
      cmp -s "$other" "$work/plain/$name/$rel" || fail "$name: signing changed $rel"
    done < <(find "$work/signed/$name" -type f ! -iname '*.exe' ! -iname '*.dll' -print0)
  done
  [ "$programs" -ge 7 ] || fail "only $programs programs and DLLs were signed"
  # A key kept in the repository is refused.
  planted=$source/.sign-test-key.pem
  if [ ! -e "$planted" ]; then
    cp "$work/maker.key" "$planted"
    if ZO_SIGN_CERT=$work/maker.pem ZO_SIGN_KEY=$planted \
      bash "$source/scripts/sign-release.sh" "$work/refused" "${zips[0]}" >"$work/refused.log" 2>&1; then
      fail "sign-release.sh took a key from inside the repository"
    fi
    rm -f "$planted"
    grep -q 'inside the repository' "$work/refused.log" || { fail "no reason given for the refused key"; cat "$work/refused.log"; }
  fi
  # The signed demo: its programs start under Wine and load the signed simulator.
  demo_zip=$(find "$out/zips" -maxdepth 1 -name '*-demo.zip' | head -1)
  [ -n "$demo_zip" ] || fail "no signed demo zip"
  if [ -n "$demo_zip" ]; then
    unpack "$demo_zip" "$out/demo"
    demo=$(dirname "$(find "$out/demo" -name ZOConfig.exe | head -1)")
    if [ -n "$runner" ] && [ -d "$demo" ]; then
      v=$(cd "$demo" && "$runner" ./zoconfig-cli.exe --version 2>&1 | tr -d '\r')
      [ "$v" = "zoconfig-cli $version (commit $commit)" ] || fail "the signed zoconfig-cli.exe says \"$v\""
      # The backup goes into the scratch folder, not the Wine user's.
      (cd "$demo" && "$runner" ./zoconfig-cli.exe apply --conf Tolvane.conf --backup before.json \
        >"$work/apply.log" 2>&1)
      code=$?
      tr -d '\r' <"$work/apply.log"
      [ "$code" -eq 0 ] || fail "the signed zoconfig-cli.exe could not apply the sample to the signed simulator (exit $code)"
      [ -s "$demo/before.json" ] || fail "the signed zoconfig-cli.exe wrote no backup"
    fi
  fi
  finish "every program and DLL of the zips is signed and verifies"
  ;;

*)
  echo "check_release.sh: unknown check $mode" >&2
  exit 2
  ;;
esac
