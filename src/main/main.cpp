/*
 * Delegates everything to trelvo_main, whose return value becomes the exit status.
 */
#include "main/cli.h"

int main(int argc, char **argv) { return trelvo_main(argc, argv); }
