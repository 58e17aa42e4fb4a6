# Helpers of scripts/run and scripts/test, which source this file.

script_name=$(basename "$0")

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# What configuring and building the tree needs (Debian packages); ffmpeg is the decoder
# the unit tests check the simulated driver's H.264 and H.265 streams with, and ccache
# keeps compiled objects between runs.
build_packages=(cmake g++ make pkg-config ccache zlib1g-dev libssl-dev libgtest-dev googletest
                libturbojpeg0-dev libjpeg-dev libx264-dev libx265-dev gsoap libgsoap-dev libfcgi-dev
                libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
                gstreamer1.0-plugins-good gstreamer1.0-plugins-bad ffmpeg)

# The network bed (scripts/netbed): BusyBox's network tools for the camera and its DHCP
# server for the host side.
network_bed_packages=(busybox udhcpd iproute2 util-linux)

# Installs the Debian packages that are missing; the package lists are only refreshed
# when an install fails, since that is slow and usually unnecessary.
ensure_packages() {
    local missing=() p installed
    # One dpkg-query for them all: a call per package costs a noticeable part of a second.
    installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null |
                awk '$NF == "installed" && $(NF-1) == "ok" {print $1}')
    for p in "$@"; do
        grep -qxF -- "${p%%:*}" <<<"$installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "$script_name: installing ${missing[*]}"
    if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; then
        as_root apt-get update &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    fi
}

# The daemon's nginx configuration runs the workers as "nginx"; nginx (and `nginx -t`)
# refuses it when the user does not exist.
ensure_nginx_user() {
    id nginx >/dev/null 2>&1 ||
        as_root useradd --system --no-create-home --shell /usr/sbin/nologin nginx
}

# Options every configure takes from the environment: ONVIF_WSDL_DIR, the folder of the
# ONVIF service descriptions quilbanod is generated from.
environment_cmake_options=()
if [ -n "${ONVIF_WSDL_DIR:-}" ]; then
    environment_cmake_options+=("-DONVIF_WSDL_DIR=$ONVIF_WSDL_DIR")
fi

# quilbanod_missing BUILD_DIR: succeeds, printing why, when the configured build in
# BUILD_DIR has no quilbanod target.
quilbanod_missing() {
    local cache="$1/CMakeCache.txt" reason
    if ! grep -q '^QUILBANOD_SKIPPED_REASON:' "$cache" 2>/dev/null; then
        echo "the configure step never reached quilbanod/ (see $cache)"
        return 0
    fi
    reason=$(sed -n 's/^QUILBANOD_SKIPPED_REASON:INTERNAL=//p' "$cache")
    [ -n "$reason" ] || return 1
    echo "$reason"
}
