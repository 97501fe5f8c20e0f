/*
 * Repeats waitpid on EINTR alone; any other failure returns -1, errno intact.
 */
#include "main/child.h"

#include <sys/wait.h>
#include <cerrno>

pid_t wait_child(pid_t pid, int *status, int options) {
  pid_t waited;
  do {
    waited = waitpid(pid, status, options);
  } while (waited < 0 && errno == EINTR);
  return waited;
}
