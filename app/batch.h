// The batch mode, `zeilgrad --auto`: every picture of the paths given whose proposal is sure is
// straightened as review and Enter would do it, the rest left for a person; no window at all.
#pragma once

#include "session.h"

// arguments: the words after --auto; place: where Zeilgrad.ini is kept. Returns the exit status: 0 when no picture failed, 1 when
// one did, 2 for a usage error (nothing touched), 128 + the signal when one stopped the start.
int run_batch(int count, char** arguments, SettingsPlace place);
