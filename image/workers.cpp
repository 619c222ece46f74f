#include "workers.h"

#include <sched.h>
#include <unistd.h>

int render_workers() {
    cpu_set_t set;
    int processors = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = (int)sysconf(_SC_NPROCESSORS_ONLN);
    int workers = processors - 1;
    if (workers < 0) workers = 0;
    if (workers > MOST_MACHINE_WORKERS) workers = MOST_MACHINE_WORKERS;
    return workers;
}
