#!/usr/bin/env bash
# Stands in for a benchmark program that printed its figures and ended well but could not compute
# one of its floors, so that CTest can show the smoke run fails on it
# (bench_smoke_fails_on_a_floor_not_computed).
echo "BM_Stub/iterations:1        1.00 ms         1.00 ms            1"
echo "floor check: stub NOT COMPUTED"
