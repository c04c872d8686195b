// Fuzz target of the engine's printf dialect: any format text, with a fixed
// list of arguments of every kind, formats within its limit and never reads
// beyond the arguments.
#include "engine/shell/msg_format.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t limit = size_t(data[0]) * 8;
    std::string_view format(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text = "text";
    const CFormatArg args[] = {CFormatArg(uint32_t(7)), CFormatArg(int32_t(-3)), CFormatArg(uint64_t(1) << 40),
                               CFormatArg(text), CFormatArg(2.5), CFormatArg('c')};
    size_t count = size_t(data[0] % 7);
    FormatResult r = FormatText(limit, format, args, count);
    if (limit != 0 && r.text.size() > limit - 1)
        std::abort();
    return 0;
}
