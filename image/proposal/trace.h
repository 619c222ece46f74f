// The proposal stages' diagnostics: built with -DPROPOSAL_TRACE, each stage writes what it
// measured to standard error; otherwise TRACE compiles to nothing.
#pragma once

#ifdef PROPOSAL_TRACE
#include <cstdio>
#define TRACE(...) fprintf(stderr, __VA_ARGS__)
#else
#define TRACE(...)
#endif
