#!/usr/bin/env bash
# Fails when a file under src/ other than foundation/utils/thread_pools.* (and the ending of every
# pool at exit, foundation/worker/background_threads.cpp) starts work on a thread
# pool by itself: QtConcurrent, Qt's global pool, or a blocking wait for a QtConcurrent map. Our
# work goes through offThread and the fan-out maps of thread_pools.h, which keep it off Qt's
# global pool (Qt's painter splits its work there and the painting thread waits for it) and
# keep every pool thread from waiting for work of its own pool.
# Usage: scripts/check_pool_place.sh [project root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

find src -type f \( -name '*.h' -o -name '*.cpp' \) ! -path 'src/foundation/utils/thread_pools.*' \
    ! -path 'src/foundation/worker/background_threads.cpp' -print0 |
    sort -z | xargs -0 perl -ne '
    BEGIN { $bad = 0 }
    my $line = $_;
    $line =~ s{//.*$}{};
    if ($line =~ /\b(QtConcurrent::\w+|QThreadPool::globalInstance)\b/) {
        print "$ARGV:$.: $1 (use offThread or the maps of foundation/utils/thread_pools.h)\n";
        $bad++;
    }
    close ARGV if eof;
    END {
        if ($bad) {
            print STDERR "check_pool_place: $bad place(s) that start pool work outside foundation/utils/thread_pools.h\n";
            exit 1;
        }
    }'
