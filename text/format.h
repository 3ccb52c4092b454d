// Formatting into a newly allocated buffer that grows until the text fits:
// 64 code units first, then twice as many at every attempt. The buffer comes
// from new (std::nothrow) WideChar[] and the caller releases it with delete[].
#pragma once

#include <cstdarg>
#include <cstddef>

#include "text/message_arguments.h"
#include "text/wide.h"

// The text, null-terminated, in a buffer of the capacity of the attempt that
// succeeded; null when an allocation failed, after the out-of-memory note.
// Never throws.
WideChar* FormatNewV(const WideChar* format, va_list args);
// Through FormatNew, which checks the arguments' types.
WideChar* FormatNewUnchecked(const WideChar* format, ...);

template <typename... Arguments>
WideChar* FormatNew(const WideChar* format, Arguments... arguments) {
  static_assert((kIsMessageArgument<Arguments> && ...),
                "FormatNew takes texts (WideChar pointers) and 32-bit integers only");
  return FormatNewUnchecked(format, AsMessageArgument(arguments)...);
}

// Called when an allocation fails, before FormatNew gives none: the host
// sets the thread's last-error code there (ERROR_NOT_ENOUGH_MEMORY), which
// text rules know nothing of. None by default.
using OutOfMemoryNote = void (*)();
void SetFormatNewOutOfMemoryNote(OutOfMemoryNote note);

// Makes every attempt whose capacity exceeds `units` fail as if memory ran
// out, so that tests reach that path. The default is no limit.
void SetFormatNewCapacityLimit(std::size_t units);
