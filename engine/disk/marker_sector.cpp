// The marker sector of backup disks.
#include "engine/disk/marker_sector.h"

#include <algorithm>
#include <cstring>

#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"

uint8_t MarkerPatternByte(size_t offset)
{
    return uint8_t(16 * offset / (offset % 14 + 1) + 0x4F);
}

namespace
{

// Copies `text` and its NUL to `buffer` + `offset`, cut at `length`; a text
// that is cut ends with a NUL in the last byte.
void PutTerminated(uint8_t* buffer, size_t length, size_t offset, const std::string& text)
{
    if (offset >= length)
        return;
    const size_t room = length - offset;
    const size_t copied = std::min(text.size(), room - 1);
    std::memcpy(buffer + offset, text.data(), copied);
    buffer[offset + copied] = 0;
}

}  // namespace

void BuildMarkerSector(uint8_t* buffer, uint16_t length, const std::string& text)
{
    if (buffer == nullptr)
        return;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = MarkerPatternByte(i);
    // A NUL inside the catalogue text would end the line early; it never has
    // one, but the line is taken only up to the first.
    std::string productLine = GetMessageTextByNumber(kMsgProductLine);
    productLine = productLine.substr(0, productLine.find('\0'));
    PutTerminated(buffer, length, kMarkerProductLineOffset, productLine);
    PutTerminated(buffer, length, kMarkerTextOffset, text.substr(0, text.find('\0')));
}
