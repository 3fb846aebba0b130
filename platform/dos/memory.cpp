// g++ may turn copies and clears into calls of these even in freestanding code.
#include <stddef.h>

extern "C" void* memcpy(void* to, const void* from, size_t count)
{
    char* out = static_cast<char*>(to);
    const char* in = static_cast<const char*>(from);
    while (count--) {
        *out++ = *in++;
    }
    return to;
}

extern "C" void* memset(void* to, int value, size_t count)
{
    char* out = static_cast<char*>(to);
    while (count--) {
        *out++ = char(value);
    }
    return to;
}
