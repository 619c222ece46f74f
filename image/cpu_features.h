// What the processor offers to the vector paths of the loader and the renderer, probed once;
// each path asks here, so that they all agree. False on processors without those extensions.
#pragma once

bool cpu_has_ssse3();
bool cpu_has_avx2();
