#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the armhf leg need.
# Safe to run twice: apt-get skips what is already there.
set -euo pipefail

NATIVE=(g++ cmake ninja-build pkgconf ccache libgtest-dev libgmock-dev googletest
        libbenchmark-dev libpaho-mqtt-dev libssl-dev libzip-dev zipcmp zipmerge ziptool
        libjsmn-dev mosquitto mosquitto-clients iproute2 clang-14 libclang-rt-14-dev chrony openssl gdb
        python3 srecord curl dpkg-dev python3-matplotlib rabbitmq-server tshark)
ARMHF=(g++-arm-linux-gnueabihf qemu-user libpaho-mqtt-dev:armhf libssl-dev:armhf
       libzip-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
       pkgconf:armhf)

want_armhf=1
[[ "${1:-}" == "--native-only" ]] && want_armhf=0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

export DEBIAN_FRONTEND=noninteractive
need=$(missing "${NATIVE[@]}")
if [[ $want_armhf -eq 1 ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    updated=0
  fi
  need="$need $(missing "${ARMHF[@]}")"
fi
need=$(echo $need)
if [[ -n "$need" ]]; then
  $SUDO apt-get update -qq
  # The postinst scripts of chrony, rabbitmq-server and erlang's epmd start their
  # daemons; policy-rc.d answering 101 (the standard Debian way) keeps every one of
  # them from starting: no clock daemon, no broker node and no epmd on this machine.
  # The fleet's cluster script starts its own nodes on 127.0.0.1 and stops them by PID.
  if [[ ! -x /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  # tshark: no setuid capture helper (the tests only read files); asked before install, never prompted.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get install -y -qq --no-install-recommends $need
fi
echo "setup: all packages present"
