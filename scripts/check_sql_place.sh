#!/usr/bin/env bash
# Fails when a file under src/ outside the database and store layers holds SQL: a statement in a
# string literal, or a direct use of SQLite or Qt's SQL classes. Statements belong to the table
# classes of src/database and the repositories of src/store; the other layers call functions
# named for what they read or write.
# Usage: scripts/check_sql_place.sh [project root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

status=0
find src -type f \( -name '*.h' -o -name '*.cpp' \) ! -path 'src/database/*' ! -path 'src/store/*' -print0 |
    sort -z | xargs -0 perl -ne '
    BEGIN { $bad = 0 }
    my $line = $_;
    $line =~ s{//.*$}{} unless $line =~ m{"[^"]*//};
    my @hits;
    push @hits, "uses SQLite or Qt SQL directly" if $line =~ /\b(QSqlQuery|QSqlDatabase|sqlite3_[a-z_]+\s*\()/;
    while ($line =~ /"((?:[^"\\]|\\.)*)"/g) {
        my $text = $1;
        if ($text =~ /\b(SELECT\b.*\bFROM|SELECT\s+(\d|COUNT|MAX|MIN|SUM|DISTINCT|\*)|INSERT\s+(OR\s+\w+\s+)?INTO|REPLACE\s+INTO|UPDATE\s+"?\w+"?\s+SET|DELETE\s+FROM|(CREATE|DROP)\s+(TEMP\s+)?(TABLE|INDEX|UNIQUE|TRIGGER|VIEW)|ALTER\s+TABLE|PRAGMA\s+\w)/ || $text =~ /^\s*(BEGIN|COMMIT|ROLLBACK|RELEASE|SAVEPOINT)(\s+(TRANSACTION|IMMEDIATE|DEFERRED|EXCLUSIVE|TO)\b.*)?\s*;?\s*$/) {
            push @hits, "holds SQL text \"$text\"";
        }
    }
    for my $h (@hits) { print "$ARGV:$.: $h\n"; $bad++ }
    close ARGV if eof;
    END {
        if ($bad) {
            print STDERR "check_sql_place: $bad place(s) with SQL outside src/database and src/store\n";
            exit 1;
        }
    }' || status=1
exit "$status"
