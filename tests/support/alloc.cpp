// Replaces the global operator new of the test executable with one that
// can be told to fail. The array and nothrow forms of the library call it,
// and every form of operator delete ends in free.
#include "support/alloc.h"

#include <cstdlib>
#include <new>

namespace {

bool failing = false;

}  // namespace

FailingAllocations::FailingAllocations() { failing = true; }
FailingAllocations::~FailingAllocations() { failing = false; }

void *operator new(std::size_t size) {
  void *p = failing ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
