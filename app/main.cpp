/*
 * Hands the process arguments to zeilgrad_main, whose result becomes the exit code.
 */
#include "zeilgrad.h"

int main(int argc, char** argv) { return zeilgrad_main(argc, argv); }
