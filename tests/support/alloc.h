// Making operator new fail, to show how the code meets exhausted memory.
#pragma once

// While one exists, every operator new of this process throws std::bad_alloc.
class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations &) = delete;
  FailingAllocations &operator=(const FailingAllocations &) = delete;
};
