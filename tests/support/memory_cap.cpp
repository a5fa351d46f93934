// The replaced global operator new and delete behind MemoryCap: each block
// carries a small header with its size and whether it counts under the cap.
#include "support/memory_cap.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vemra::test {
namespace {

// Keeps the blocks as aligned as malloc's own.
struct alignas(alignof(std::max_align_t)) Header {
  std::size_t size;
  unsigned cap;  // the cap it counts under, 0 for none
};

std::atomic<unsigned> g_cap{0};  // the cap armed now, numbered from 1
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_refused{0};
std::size_t g_limit = 0;
std::atomic<bool> g_armed{false};
thread_local bool t_capped = false;

void* allocate(std::size_t n) {
  const unsigned cap = t_capped ? g_cap.load() : 0;
  if (cap != 0) {
    const std::size_t now = g_held.fetch_add(n) + n;
    if (now > g_limit) {
      g_held.fetch_sub(n);
      g_refused.fetch_add(1);
      return nullptr;
    }
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (h == nullptr) {
    if (cap != 0) g_held.fetch_sub(n);
    return nullptr;
  }
  h->size = n;
  h->cap = cap;
  return h + 1;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  // A block of an earlier cap no longer counts.
  if (h->cap != 0 && h->cap == g_cap.load()) g_held.fetch_sub(h->size);
  std::free(h);
}

}  // namespace

MemoryCap::MemoryCap(std::size_t bytes) {
  if (g_armed.exchange(true)) std::abort();  // one cap at a time
  g_limit = bytes;
  g_held = 0;
  g_peak = 0;
  g_refused = 0;
  g_cap.fetch_add(1);
  t_capped = true;
}

MemoryCap::~MemoryCap() {
  t_capped = false;
  g_armed = false;
}

std::size_t MemoryCap::peak() const { return g_peak.load(); }
std::size_t MemoryCap::held() const { return g_held.load(); }
std::size_t MemoryCap::refused() const { return g_refused.load(); }

}  // namespace vemra::test

void* operator new(std::size_t n) {
  if (void* p = vemra::test::allocate(n)) return p;
  throw std::bad_alloc{};
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vemra::test::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vemra::test::allocate(n); }
void operator delete(void* p) noexcept { vemra::test::release(p); }
void operator delete[](void* p) noexcept { vemra::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { vemra::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { vemra::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vemra::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vemra::test::release(p); }
