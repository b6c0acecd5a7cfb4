#!/usr/bin/env bash
# Stands in for a benchmark program that came in under its own floor but ended well, so that
# CTest can show the smoke run fails on such a floor (bench_smoke_fails_on_a_beaten_floor).
echo "BM_Stub/iterations:1        1.00 ms         1.00 ms            1"
echo "floor check: stub 0.50x its floor BEATEN"
