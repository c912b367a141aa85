// SPDX-License-Identifier: MIT
// A recording's audio held in memory in its own encoding while it is
// cleaned (a file's samples of another encoding, a FLAC file's decoded
// samples): bytes that are not cleared when the buffer grows, since they
// are read or decoded into at once. So the pages of a large buffer are
// first touched by whoever fills them (on every thread, where the caller
// claims them on its pool), never all on one thread by a clearing pass.
#ifndef QUOBREL_SAMPLES_AUDIO_BYTES_H
#define QUOBREL_SAMPLES_AUDIO_BYTES_H

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// std::allocator whose growth leaves new elements uninitialized.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    typedef UninitializedAllocator<U> other;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* at, Arguments&&... arguments) {
    ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
  }
};

typedef std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> AudioBytes;

#endif  // QUOBREL_SAMPLES_AUDIO_BYTES_H
