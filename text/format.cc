/*
 * Formats into a heap buffer by retrying. Each attempt allocates a capacity, 64 first and then
 * doubled. It runs the shared FormatTo engine through a BoundedSink that refuses any unit past
 * that capacity. A fitting attempt is terminated and returned; otherwise the buffer is freed and
 * the next capacity is tried. Every allocation passes the settable ceiling, and every failure
 * calls the optional note before null is returned.
 */
#include "text/format.h"

#include <cstdint>
#include <limits>
#include <new>

#include "text/format_engine.h"

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
std::size_t g_capacityLimit = kNoLimit;
OutOfMemoryNote g_outOfMemory = nullptr;

WideChar* OutOfMemory() {
  if (g_outOfMemory != nullptr) g_outOfMemory();
  return nullptr;
}

// Writes at most `capacity` units, the terminating null included.
class BoundedSink {
 public:
  BoundedSink(WideChar* buffer, std::size_t capacity) : m_Buffer(buffer), m_Capacity(capacity) {}
  bool Put(WideChar unit) {
    // One slot is kept for the terminator: with capacity 64 only 63 units are accepted, so Finish
    // can always write at m_Count.
    if (m_Count + 1 >= m_Capacity) return false;
    m_Buffer[m_Count++] = unit;
    return true;
  }
  // A key keeps every unit of the title.
  bool PutSubstituted(WideChar unit) { return Put(unit); }
  void BeginText() {}
  void EndText() {}
  std::size_t Finish() {
    m_Buffer[m_Count] = 0;
    return m_Count;
  }

 private:
  WideChar* m_Buffer;
  std::size_t m_Capacity;
  std::size_t m_Count = 0;
};

WideChar* Allocate(std::size_t capacity) {
  if (capacity > g_capacityLimit) return nullptr;
  return new (std::nothrow) WideChar[capacity];
}

}  // namespace

void SetFormatNewCapacityLimit(std::size_t units) { g_capacityLimit = units; }

void SetFormatNewOutOfMemoryNote(OutOfMemoryNote note) { g_outOfMemory = note; }

WideChar* FormatNewV(const WideChar* format, va_list args) {
  constexpr std::size_t kMaxCapacity = std::numeric_limits<std::size_t>::max() / sizeof(WideChar);
  for (std::size_t capacity = 64;; capacity *= 2) {
    WideChar* buffer = Allocate(capacity);
    if (buffer == nullptr) return OutOfMemory();
    BoundedSink sink(buffer, capacity);
    va_list attempt;
    // FormatTo consumes its va_list, so each attempt formats from a fresh copy starting again at
    // the first argument.
    va_copy(attempt, args);
    bool fitted = FormatTo(sink, format, attempt);
    va_end(attempt);
    if (fitted) {
      sink.Finish();
      return buffer;
    }
    delete[] buffer;
    // A capacity whose size in bytes cannot be represented fails like an allocation.
    if (capacity > kMaxCapacity / 2) return OutOfMemory();
  }
}

WideChar* FormatNewUnchecked(const WideChar* format, ...) {
  va_list args;
  va_start(args, format);
  WideChar* text = FormatNewV(format, args);
  va_end(args);
  return text;
}
