# Shared by the scripts: make sure the cross toolchains and Wine are here,
# and leave no Wine process behind.

dtl_missing_windows_tools() {
    for tool in cmake make i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine; do
        command -v "$tool" >/dev/null 2>&1 || echo "$tool"
    done
    [ -x /usr/lib/wine/wine ] || echo "wine32:i386"
    [ -x /usr/lib/wine/wine64 ] || echo "wine64"
    [ -f /usr/src/googletest/CMakeLists.txt ] || echo "googletest"
}

dtl_ensure_windows_tools() {
    missing=$(dtl_missing_windows_tools)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing: $(echo $missing)" >&2
        echo "as root: dpkg --add-architecture i386 && apt-get update && apt-get install" \
             "cmake make g++ googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64" >&2
        exit 1
    fi
    echo "== installing: $(echo $missing)"
    dpkg --add-architecture i386
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        cmake make g++ googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
        wine wine32:i386 wine64
}

# Waits for the wineserver of a prefix this run made; one it did not start
# is left alone.
dtl_finish_wine() {
    prefix=$1
    [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
}
