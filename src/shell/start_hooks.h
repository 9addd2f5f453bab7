// Test builds only: a release tree that an end-to-end test makes may carry a
// START_HOOKS file beside the executable that makes its start slow, silent or
// short-lived, so that the tests of an update's trial have versions that
// misbehave in each way. Lines "name=seconds":
//   progress_for  the start takes this long, reporting a step every 5 s
//   silent_for    the start stays silent this long
//   exit_after_up the process exits with code 1 this long after its window
//   crash_after_up  the process aborts this long after its window
// With the address sanitizer, ZELVIK_TEST_HEAP_REPORT=FILE in the environment
// makes each SIGUSR2 write the live heap's profile to FILE.N and append the
// bytes of live heap allocations and FILE.N to FILE.
// Other builds read no file and do nothing here.
#pragma once

namespace zelvik::shell {

// Before the application is built.
void run_start_delay_hooks();

// UI thread, once the main window is up.
void arm_after_up_hooks();

}  // namespace zelvik::shell
