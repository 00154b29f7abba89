// Stack room: deep nesting stops with the language's depth error before the thread's stack
// runs out.
#pragma once

#include <cstdint>

namespace tmpl::detail {

// The lowest address of the calling thread's stack, looked up once per thread (for the main
// thread the lookup reads the process's memory map).
uintptr_t StackLow();

class StackRoom {
 public:
  // Allows half of the stack left below the caller (512 KiB when the stack is unknown).
  StackRoom() {
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low = StackLow();
    uintptr_t room = low != 0 && top > low ? (top - low) / 2 : 512 * 1024;
    limit_ = top > room ? top - room : 0;
  }
  // Whether less than `reserve` bytes are left before the limit.
  bool Low(uintptr_t reserve = 0) const {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit_ + reserve;
  }

 private:
  uintptr_t limit_ = 0;
};

}  // namespace tmpl::detail
