#!/bin/sh
# run_in_root.sh ROOT COMMAND [ARGUMENT...]
# Runs COMMAND chrooted into ROOT, a folder a package was installed into, with this machine's
# libraries mounted read-only where the root has none, so the installed files run as they would
# on this machine. The mounts live in a private mount namespace and vanish with the command.
# Exits 125 when the kernel refuses the namespace, else with the command's status.
set -eu
root=$1
shift

if [ "${ZAVRIN_RUN_IN_ROOT_NS:-}" != 1 ]; then
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "run_in_root: the kernel refuses a private mount namespace" >&2
        exit 125
    fi
    ZAVRIN_RUN_IN_ROOT_NS=1 exec unshare --mount --propagation private -- "$0" "$root" "$@"
fi

# The library folders as this machine has them: a link where it has a link (merged /usr), a
# read-only bind mount where it has a folder.
for dir in lib lib64 usr/lib usr/lib64; do
    if [ -L "/$dir" ]; then
        ln -sfn "$(readlink "/$dir")" "$root/$dir"
    elif [ -d "/$dir" ]; then
        mkdir -p "$root/$dir"
        mount --bind "/$dir" "$root/$dir"
        mount -o remount,bind,ro "$root/$dir"
    fi
done
PATH=/usr/bin:/bin exec /usr/sbin/chroot "$root" "$@"
