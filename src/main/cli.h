// The command line: start-up, argument scans and dispatch to a subcommand.
#pragma once

// Runs the tool on its argument vector; returns the exit status or exits itself.
int trelvo_main(int argc, char **argv);
