// Waiting for a child process, shared by both commands.
#pragma once

#include <sys/types.h>

// waitpid(pid, status, options), retried when a signal handler interrupts it.
pid_t wait_child(pid_t pid, int *status, int options);
