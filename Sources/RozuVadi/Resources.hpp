#pragma once
#include <string_view>

namespace RozuVadi {
// Bytes of a file carried inside the program (Sources/RozuVadi/Resources/<name>);
// empty when there is none of that name.
std::string_view resource(std::string_view name);
}
