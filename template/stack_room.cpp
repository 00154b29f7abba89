/*
 * Finds the lowest address of the calling thread's stack through pthreads and caches it per
 * thread; 0 marks a failed lookup, which StackRoom replaces with 512 KiB.
 */
#include "template/stack_room.h"

#include <pthread.h>

#include <cstddef>

namespace tmpl::detail {

uintptr_t StackLow() {
  thread_local uintptr_t low = [] {
    uintptr_t l = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) l = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    return l;
  }();
  return low;
}

}  // namespace tmpl::detail
