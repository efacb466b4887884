# Shared by the scripts: make sure the compilers, CMake, GoogleTest, the
# MinGW-w64 cross compilers, clang-cl with LLVM 19's linker, Wine, the Linux
# cross compilers with qemu-user, what runs arm64 Wine, and musl are here,
# and leave no Wine process behind.

dtl_missing() {
    for tool in "$@"; do
        case $tool in
            googletest) [ -f /usr/src/googletest/CMakeLists.txt ] || echo googletest ;;
            libuv) pkg-config --exists libuv 2>/dev/null || echo libuv1-dev ;;
            wine32) [ -x /usr/lib/wine/wine ] || echo wine32:i386 ;;
            wine64) [ -x /usr/lib/wine/wine64 ] || echo wine64 ;;
            *) command -v "$tool" >/dev/null 2>&1 || echo "$tool" ;;
        esac
    done
}

# dtl_ensure tests|windows|clang-cl|cross|arm64|musl...: installs what those builds need, as root.
dtl_ensure() {
    wanted="cmake make g++"
    packages="cmake make g++"
    for build in "$@"; do
        case $build in
            # spin checks the rendezvous model.
            tests) wanted="$wanted googletest pkg-config libuv python3 spin"
                   packages="$packages googletest pkg-config libuv1-dev python3 spin" ;;
            windows)
                wanted="$wanted i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine wine32 wine64"
                packages="$packages g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64" ;;
            # With windows: clang-cl compiles against MinGW-w64's headers, and
            # llvm-rc preprocesses with clang.
            clang-cl)
                wanted="$wanted clang clang-cl-14 lld-link-19 llvm-rc-19 llvm-lib-19"
                packages="$packages clang clang-tools-14 lld-19 llvm-19" ;;
            # Linux on aarch64, big-endian s390x, 32-bit ARM and i686;
            # qemu-user runs their programs when named, with no binfmt_misc
            # registration (i686 programs run on the host itself).
            cross)
                wanted="$wanted aarch64-linux-gnu-g++ s390x-linux-gnu-g++ arm-linux-gnueabihf-g++"
                wanted="$wanted i686-linux-gnu-g++ qemu-aarch64 qemu-s390x qemu-arm"
                packages="$packages g++-aarch64-linux-gnu g++-s390x-linux-gnu"
                packages="$packages g++-arm-linux-gnueabihf g++-i686-linux-gnu qemu-user" ;;
            # With clang-cl: the arm64 root is made by mmdebstrap, which asks
            # arch-test whether qemu runs arm64 programs.
            arm64)
                wanted="$wanted mmdebstrap arch-test"
                packages="$packages mmdebstrap arch-test" ;;
            # The library against musl: musl-gcc and musl's headers.
            musl)
                wanted="$wanted musl-gcc"
                packages="$packages musl-tools" ;;
        esac
    done
    missing=$(dtl_missing $wanted)
    if [ -n "$missing" ]; then
        dtl_install_missing
    fi
    case " $* " in *" arm64 "*) dtl_qemu_aarch64_static ;; esac
}

dtl_install_missing() {
    if [ "$(id -u)" != 0 ]; then
        echo "missing: $(echo $missing)" >&2
        echo "as root: dpkg --add-architecture i386 && apt-get update && apt-get install $packages" >&2
        exit 1
    fi
    # The package manager's detail goes to a log; its tail is shown if it fails.
    log=$root/build/packages.log
    mkdir -p "$root/build"
    echo "== installing the packages $(echo $packages), for the missing $(echo $missing) (details in $log)"
    if ! dtl_install $packages >"$log" 2>&1; then
        echo "installing packages failed; the end of $log:" >&2
        tail -n 25 "$log" >&2
        exit 1
    fi
}

# A static qemu-aarch64, for binfmt_misc to run arm64 programs in the root
# with: qemu-user-static conflicts with qemu-user-binfmt (qemu-user's), so
# its one binary is taken from the package, not installed.
dtl_qemu_aarch64_static() {
    qemu=$root/build/arm64/bin/qemu-aarch64-static
    [ -x "$qemu" ] && return 0
    mkdir -p "$root/build/arm64/bin"
    echo "== taking qemu-aarch64-static from the qemu-user-static package"
    (cd "$root/build/arm64" && rm -f qemu-user-static_*.deb &&
        apt-get download -q qemu-user-static >>"$root/build/packages.log" 2>&1 &&
        dpkg-deb --fsys-tarfile qemu-user-static_*.deb |
            tar -x -O ./usr/bin/qemu-aarch64-static >"$qemu.partial" &&
        rm -f qemu-user-static_*.deb) || {
        echo "getting qemu-user-static failed; see $root/build/packages.log" >&2
        exit 1
    }
    chmod +x "$qemu.partial"
    mv "$qemu.partial" "$qemu"
}

dtl_install() {
    case " $* " in *" wine32:i386 "*) dpkg --add-architecture i386 || return ;; esac
    apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# dtl_no_arguments "usage" "$@": answers --help and refuses any argument, for a
# script that takes none.
dtl_no_arguments() {
    usage=$1
    shift
    case $#:${1:-} in
        0:) return 0 ;;
        1:--help | 1:-h) echo "$usage"; exit 0 ;;
        *:--help | *:-h) shift ;;
    esac
    dtl_usage_error "$usage" "$@"
}

dtl_usage_error() {
    usage=$1
    shift
    echo "scripts/$(basename "$0"): unknown argument '$1'" >&2
    echo "$usage" >&2
    exit 2
}

# Runs the Linux tests. Each test enters an empty /tmp of its own (a mount
# namespace; for a user other than root, through a user namespace), so it
# never meets the user's own pipe instances in /tmp/kaldtl-<uid>/. Where the
# machine refuses that (a chroot, a sandbox), this says why, with the OS's
# own words, and runs them in the real /tmp. A user other than root runs
# them all in one namespace made here: an emulator's threads keep a test
# under qemu-user from entering a user namespace itself.
dtl_in_private_tmp() {
    if [ "$(id -u)" = 0 ]; then
        namespace="unshare --mount --propagation private"
    else
        namespace="unshare --user --map-current-user --mount --propagation private"
    fi
    case $(pwd -P)/ in
        /tmp/*) why="the build is under /tmp, which it would hide" ;;
        *) if said=$($namespace sh -c 'mount -t tmpfs tmpfs /tmp' 2>&1); then
               why=""
           else
               why=$(printf '%s\n' "${said:-$namespace failed}" | tail -n 1)
           fi ;;
    esac
    if [ -z "$why" ] && [ "$(id -u)" = 0 ]; then
        "$@"
    elif [ -z "$why" ]; then
        DTL_TEST_TMP=private $namespace sh -c 'mount -t tmpfs tmpfs /tmp && exec "$@"' sh "$@"
    else
        echo "== no private /tmp ($why): the tests use the real /tmp/kaldtl-$(id -u)/" >&2
        DTL_TEST_TMP=shared "$@"
    fi
}

# Waits for the wineserver of a prefix this run made; one it did not start
# is left alone.
dtl_finish_wine() {
    prefix=$1
    [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
}
