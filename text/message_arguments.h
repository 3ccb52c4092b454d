// What a message's or FormatNew's arguments may be: a text ("%s", a null one
// included) or a signed 32-bit integer ("%d", "%ld"). They travel through a
// C argument list, where anything else would be read as garbage; the
// variadic fronts of PrintMessage and FormatNew reject it when compiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "text/wide.h"

template <typename T>
constexpr bool kIsMessageArgument =
    std::is_same_v<T, const WideChar*> || std::is_same_v<T, WideChar*> ||
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::int32_t>;

// As the argument list takes it: a null text as a null text pointer.
inline const WideChar* AsMessageArgument(const WideChar* text) { return text; }
inline std::int32_t AsMessageArgument(std::int32_t number) { return number; }
