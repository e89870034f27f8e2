#!/usr/bin/env bash
# The kernel kit's own rules, without a kernel: run-vm-tests.sh against a fake build folder and a
# fake qemu-system-x86_64 on the PATH whose machine, under each accelerator, runs its rows, fails
# one, hangs, or ends at once without a line. Checks that the accelerator is chosen by a boot that
# works (never by the device node), that a machine that does not finish fails the run even with an
# earlier run's results in the folder, and that a skipped row counts as a failure.
#
#   tests/vm/kit_test.sh            (exit 77 where the kit's packages are not installed)
set -uo pipefail
kit_script=$(cd "$(dirname "$0")" && pwd)/run-vm-tests.sh
# The kit installs these itself where they are missing; its test only runs where they are there.
for package in qemu-system-x86 busybox-static cpio udev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    { echo "skipped: $package is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- The fake build folder: programs that do nothing, an unpacked "kernel" -------------------
build=$work/build
mkdir -p "$build/bin" "$build/vm-kit/kernel/boot"
cp /bin/true "$build/bin/zoconfig-cli"
cp /bin/true "$build/bin/vm_guest_rows"
printf '#!/bin/sh\nexec sleep 600\n' >"$build/bin/zo_vm_host"
chmod +x "$build/bin/zo_vm_host"
echo fake-kernel >"$build/vm-kit/kernel/boot/vmlinuz-test"
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  mkdir -p "$build/vm-kit/kernel/lib/modules/test"
  echo "$module" >"$build/vm-kit/kernel/lib/modules/test/$module.ko"
done
echo linux-image-test >"$build/vm-kit/kernel/unpacked"

# ---- The fake QEMU: what its machine does under each accelerator comes from the environment ----
# FAKE_KVM / FAKE_TCG: rows (the rows run and pass), failing (one row fails), skipping (one row
# skips), hang (silent until stopped), late-hang (prints, then hangs), dies (ends at once).
mkdir -p "$work/path"
cat >"$work/path/qemu-system-x86_64" <<'FAKE'
#!/usr/bin/env bash
accel="" console=""
while [ $# -gt 0 ]; do
  case $1 in
    -accel) accel=$2; shift ;;
    -serial) case $2 in file:*) [ -n "$console" ] || console=${2#file:} ;; esac; shift ;;
  esac
  shift
done
echo "$accel" >>"$FAKE_CALLS"
: >"$console"
case $accel in kvm) what=$FAKE_KVM ;; *) what=$FAKE_TCG ;; esac
row() { printf '[ RUN      ] Kit.%s\r\n%s Kit.%s (1 ms)\r\n' "$1" "$2" "$1" >>"$console"; }
case $what in
  hang) exec sleep 600 ;;
  dies) echo "qemu: cannot start this accelerator" >&2; exit 1 ;;
  late-hang) echo "vm: machine up, 0.4 s" >>"$console"; exec sleep 600 ;;
esac
echo "vm: machine up, 0.4 s" >>"$console"
echo "[==========] Running 2 tests from 1 test suite." >>"$console"
row First "[       OK ]"
case $what in
  failing) row Second "[  FAILED  ]" ;;
  skipping) row Second "[  SKIPPED ]" ;;
  *) row Second "[       OK ]" ;;
esac
echo "[==========] 2 tests from 1 test suite ran. (2 ms total)" >>"$console"
echo "vm: rows ended with exit code 0" >>"$console"
FAKE
chmod +x "$work/path/qemu-system-x86_64"

fails=0
# kit <name> <expected exit: 0 or fail> <kvm node: none|usable> <FAKE_KVM> <FAKE_TCG> <expected
# accelerator calls> <expected summary> [text the output must hold]
kit() {
  local name=$1 want=$2 node=$3 kvm=$4 tcg=$5 calls=$6 summary=$7 text=${8:-}
  local device=$work/no-kvm
  [ "$node" = usable ] && { device=$work/kvm; : >"$device"; }
  : >"$work/calls"
  local out code
  out=$(PATH="$work/path:$PATH" FAKE_CALLS=$work/calls FAKE_KVM=$kvm FAKE_TCG=$tcg \
        ZO_VM_KVM_DEVICE=$device ZO_VM_PROBE_SECONDS=2 ZO_VM_BOOT_SECONDS=4 \
        bash "$kit_script" "$build" 2>&1)
  code=$?
  local got_calls
  got_calls=$(paste -sd, "$work/calls")
  local problems=()
  if [ "$want" = 0 ]; then [ "$code" -eq 0 ] || problems+=("exit $code, wanted 0"); fi
  if [ "$want" = fail ]; then [ "$code" -ne 0 ] || problems+=("exit 0, wanted a failure"); fi
  [ "$got_calls" = "$calls" ] || problems+=("accelerators tried: '$got_calls', wanted '$calls'")
  [ "$(tail -1 <<<"$out")" = "vm rows: $summary" ] ||
    problems+=("last line '$(tail -1 <<<"$out")', wanted 'vm rows: $summary'")
  [ -z "$text" ] || grep -qF -- "$text" <<<"$out" || problems+=("no line holds '$text'")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: ${problems[*]}"
    sed 's/^/     | /' <<<"$out"
    fails=$((fails + 1))
  fi
}

#   name                                  exit node   kvm       tcg      calls    summary
kit "no KVM node: TCG"                    0    none   rows      rows     tcg      "2 passed, 0 failed" \
  "accelerator tcg (there is no $work/no-kvm)"
kit "KVM that works is used"              0    usable rows      hang     kvm      "2 passed, 0 failed" \
  "accelerator kvm"
kit "KVM that stays silent: TCG"          0    usable hang      rows     kvm,tcg  "2 passed, 0 failed" \
  "printed nothing on its console within 2 s"
kit "KVM that ends at once: TCG"          0    usable dies      rows     kvm,tcg  "2 passed, 0 failed" \
  "accelerator tcg"
kit "KVM that hangs after a line: TCG"    0    usable late-hang rows     kvm,tcg  "2 passed, 0 failed" \
  "did not finish"
kit "a failing row fails the run"         fail usable failing   rows     kvm      "1 passed, 1 failed"
kit "a skipped row fails the run"         fail none   rows      skipping tcg      "1 passed, 1 failed" \
  "a row must pass or fail"
# The same build folder, now holding the passing results of the runs above: a machine that never
# starts must still fail, and under no accelerator.
kit "a hung machine after a passing run"  fail none   rows      hang     tcg      "0 passed, 1 failed" \
  "did not finish within 4 s"
kit "a silent KVM and a hung TCG"         fail usable hang      hang     kvm,tcg  "0 passed, 1 failed"

echo
[ "$fails" -eq 0 ] && echo "kit: all rows passed" || echo "kit: $fails rows FAILED"
[ "$fails" -eq 0 ]
