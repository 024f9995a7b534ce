#!/usr/bin/env bash
# Prints why each test that skipped did so. ctest's summary names such a
# test "(Skipped)" but not why, which its output alone tells, and ctest
# prints that only with -V; so ctest runs this after the tests
# (CTEST_CUSTOM_POST_TEST, written by tests/CMakeLists.txt), in the build
# folder, where its log of every test's output lies (LastTest.log.tmp until
# the run ends: LastTest.log is the last run's). A shell test's reason
# is its "SKIP: NAME: REASON" line (skip.sh); a GoogleTest test's, the
# message between its "Skipped" line and its "[  SKIPPED ]" line. Prints
# nothing where nothing skipped, and never fails the run.
log=Testing/Temporary/LastTest.log.tmp
[[ -r $log ]] || exit 0
awk '
  !in_output && /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
  /^Output:$/ { in_output = 1; next }
  /^<end of output>$/ { in_output = 0; skipping = 0; next }
  !in_output { next }
  /^SKIP: / { reason = $0; sub(/^SKIP: [^:]*: /, "", reason); Note(name, reason); next }
  /: Skipped$/ { skipping = 1; next }
  /^\[  SKIPPED \]/ { skipping = 0; next }
  skipping && NF > 0 { Note(name, $0) }
  function Note(test, words) {
    if (test in reasons) {
      reasons[test] = reasons[test] " " words
    } else {
      order[++count] = test
      reasons[test] = words
    }
  }
  END {
    if (count == 0) exit
    print "Why tests skipped:"
    for (i = 1; i <= count; ++i) print "  " order[i] ": " reasons[order[i]]
  }' "$log"
exit 0
