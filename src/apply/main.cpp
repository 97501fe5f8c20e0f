#include <cstdio>

int main() {
  std::fputs("usage: trelvo-apply [--down | --status] DB_URL [DIR]\n", stderr);
  return 2;
}
